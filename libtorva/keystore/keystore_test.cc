/*
 * Tests the keystore from base64 up to the configuration resolver. Two helpers wrap the raw-buffer
 * base64 functions in strings, and a fixture supplies a temporary directory, a keystore path and
 * ways to open, read and overwrite that file. Many tests save through one FileKeystore and open
 * the path again in another, so what they check has come from disk. The damage tests take a good
 * file apart and rebuild it with a defect.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "libtorva/keystore/base64.h"
#include "libtorva/keystore/crypto.h"
#include "libtorva/keystore/factory.h"
#include "libtorva/keystore/file_keystore.h"
#include "platform/testing/temp_dir.h"

namespace torva::keystore {
namespace {

std::string B64(std::string_view in) {
  std::string out(Base64EncodedSize(in.size()), '\0');
  Base64Encode(in, out.data());
  return out;
}

// Allocates the upper bound, then trims to the count the decoder returns. A decode error is passed
// through for the tests to inspect.
platform::Result<std::string> UnB64(std::string_view in) {
  std::string out(Base64DecodedMaxSize(in.size()), '\0');
  SKARVEL_ASSIGN_OR_RETURN(std::size_t n, Base64Decode(in, out.data()));
  out.resize(n);
  return out;
}

TEST(Base64Test, StandardVectorsRoundTrip) {
  // The lengths cover remainders of zero, one and two bytes. The last case needs its explicit
  // length because it starts with a NUL; it also covers bytes above 0x7f and the characters '/'
  // and '+'.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(B64(plain), encoded);
    auto back = UnB64(encoded);
    ASSERT_TRUE(back.ok()) << encoded;
    EXPECT_EQ(*back, plain);
  }
  auto wrapped = UnB64("Zm9v\r\nYmFy\n");  // line ends are ignored
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(*wrapped, "foobar");
}

TEST(Base64Test, RejectsIllegalInputWithItsPosition) {
  // Positions count from 0. Input that ends too early reports its length, as "Zm9" does with 3,
  // and anything after a completed padded quantum fails at its first byte. A space is illegal,
  // unlike a line end.
  const std::pair<const char*, const char*> cases[] = {
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zm9", "illegal base64 data at input byte 3"},   // incomplete quantum
      {"Zm=v", "illegal base64 data at input byte 3"},  // data after padding
      {"Z===", "illegal base64 data at input byte 1"},  // too much padding
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Zm9 v", "illegal base64 data at input byte 3"},
  };
  for (const auto& [in, want] : cases) {
    auto got = UnB64(in);
    ASSERT_FALSE(got.ok()) << in;
    EXPECT_EQ(got.status().message(), want) << in;
  }
}

TEST(SecureStringTest, NeverPrintsItsValue) {
  SecureString s("hunter2");
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "<SecureString>");
  EXPECT_EQ(fmt::format("{}", s), "<SecureString>");
  EXPECT_EQ(s.Reveal(), "hunter2");
  EXPECT_EQ(s, SecureString("hunter2"));
  // One mismatch has equal length and another last byte, the other is a shorter prefix, so
  // equality has to consider both content and length.
  EXPECT_FALSE(s == SecureString("hunter3"));
  EXPECT_FALSE(s == SecureString("hunter"));
  SecureString moved(std::move(s));
  EXPECT_EQ(moved.Reveal(), "hunter2");
  EXPECT_TRUE(s.empty());  // NOLINT: a moved-from secret holds nothing
}

// GoogleTest builds a new fixture for each test, so keystores are not carried over from one test
// to the next.
class KeystoreTest : public ::testing::Test {
 protected:
  // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded with
  // EXPECT and the caller gets null.
  std::shared_ptr<FileKeystore> OpenOk(const std::string& password = "") {
    auto ks = FileKeystore::Open(path_, SecureString(password));
    EXPECT_TRUE(ks.ok()) << ks.status().message();
    return ks.ok() ? *ks : nullptr;
  }
  // Binary mode keeps the bytes exact. A file that cannot be opened reads as an empty string.
  std::string FileContent() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Replaces the previous content. The temporary stream closes at the end of the statement, so the
  // data is in the file before the next open.
  void WriteFile(std::string_view content) const {
    std::ofstream(path_, std::ios::binary) << content;
  }
  // Returns "(loaded)" when opening succeeds, so a damage case that loads by mistake shows up as a
  // plain text mismatch.
  std::string LoadError(const std::string& password = "") const {
    auto ks = FileKeystore::Open(path_, SecureString(password));
    return ks.ok() ? "(loaded)" : ks.status().message();
  }

  // Must stay ahead of path_, whose initializer uses it; members are initialized in declaration
  // order.
  platform::testing::TempDir dir_{"keystore"};
  std::string path_ = dir_ / "kestrup.keystore";
};

TEST_F(KeystoreTest, RoundTripThroughTheFile) {
  auto ks = OpenOk("pw");
  ASSERT_TRUE(ks);
  // Opening a missing path must not create the file.
  EXPECT_FALSE(ks->IsPersisted());
  EXPECT_TRUE(ks->List().empty());
  // The explicit length keeps the embedded NUL: the value is 'a', 0, 'b', 0xff, which is
  // "YQBi/w==" in the JSON below.
  const std::string binary("a\0b\xff", 4);
  ks->Store("db.password", SecureString("s3cr3t-value"));
  ks->Store("binary", SecureString(binary));
  ks->Store("empty", SecureString());
  ks->Store("gone", SecureString("x"));
  // Removed before the save, so this name must not turn up in the reopened keystore.
  ks->Delete("gone");
  ASSERT_TRUE(ks->Save().ok());
  EXPECT_TRUE(ks->IsPersisted());

  std::string content = FileContent();
  EXPECT_EQ(content.substr(0, 2), "v1");
  EXPECT_EQ(content.find("s3cr3t"), std::string::npos);
  // Names are encrypted along with the values.
  EXPECT_EQ(content.find("db.password"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
  // The body is salt, nonce, then the JSON plaintext's ciphertext and tag.
  const std::string json =
      R"({"binary":{"value":"YQBi/w=="},"db.password":{"value":"czNjcjN0LXZhbHVl"},)"
      R"("empty":{"value":""}})";
  // Skips the two version bytes to get at the base64 body.
  auto sealed = UnB64(content.substr(2));
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->size(), kSaltSize + kNonceSize + json.size() + kTagSize);
  auto plain = Unseal(*sealed, SecureString("pw"));
  ASSERT_TRUE(plain.ok());
  // The expected text lists the names in sorted order, the order in which the keystore's std::map
  // iterates.
  EXPECT_EQ(std::string(plain->begin(), plain->end()), json);

  auto reopened = OpenOk("pw");
  ASSERT_TRUE(reopened);
  auto keys = reopened->List();
  // List promises no order, so sort before comparing.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"binary", "db.password", "empty"}));
  EXPECT_EQ(reopened->Retrieve("db.password")->Reveal(), "s3cr3t-value");
  EXPECT_EQ(reopened->Retrieve("binary")->Reveal(), binary);
  // A stored empty secret is found and is distinct from a missing one.
  EXPECT_TRUE(reopened->Retrieve("empty")->empty());
  auto missing = reopened->Retrieve("gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().code(), platform::Code::kNotFound);
  EXPECT_EQ(missing.status().message(), kErrKeyDoesntExists);
  EXPECT_EQ(reopened->GetConfig().size(), 3u);
  EXPECT_EQ(reopened->GetConfig().at("db.password"), SecureString("s3cr3t-value"));
}

TEST_F(KeystoreTest, EverySaveDrawsFreshSaltAndNonce) {
  auto ks = OpenOk();
  ks->Store("k", SecureString("v"));
  ASSERT_TRUE(ks->Save().ok());
  std::string first = FileContent();
  // Stores the same value again: Store sets dirty_ without comparing, so the second Save really
  // writes.
  ks->Store("k", SecureString("v"));
  ASSERT_TRUE(ks->Save().ok());
  std::string second = FileContent();
  // Equal plaintext lengths give equal file sizes, so the differences checked below lie in the
  // content.
  ASSERT_EQ(first.size(), second.size());
  auto a = UnB64(first.substr(2));
  auto b = UnB64(second.substr(2));
  ASSERT_TRUE(a.ok() && b.ok());
  // Bytes 0 to 63 are the salt and 64 to 75 the nonce. Each must differ by itself.
  EXPECT_NE(a->substr(0, kSaltSize), b->substr(0, kSaltSize));
  EXPECT_NE(a->substr(kSaltSize, kNonceSize), b->substr(kSaltSize, kNonceSize));
}

TEST_F(KeystoreTest, SaveWritesOnlyWhenChanged) {
  auto ks = OpenOk();
  ks->Store("k", SecureString("v"));
  ASSERT_TRUE(ks->Save().ok());
  std::string before = FileContent();
  // dirty_ is false after the first save, so this call returns before it encrypts anything.
  ASSERT_TRUE(ks->Save().ok());
  EXPECT_EQ(FileContent(), before);  // a re-save would have drawn a new salt
}

TEST_F(KeystoreTest, PasswordMustMatch) {
  auto ks = OpenOk("right");
  ks->Store("k", SecureString("v"));
  ASSERT_TRUE(ks->Save().ok());
  const std::string kAuth =
      "could not decrypt the keystore: message authentication failed (wrong password or damaged "
      "file)";
  // A wrong password derives another key, and the tag check cannot tell that from damage, hence
  // the shared text.
  EXPECT_EQ(LoadError("wrong"), kAuth);
  EXPECT_EQ(LoadError(""), kAuth);

  // A keystore written with the empty password opens with the empty password.
  std::filesystem::remove(path_);
  // Starts empty because the file was just removed; the old one would have refused this password.
  auto open = OpenOk("");
  open->Store("k", SecureString("v"));
  ASSERT_TRUE(open->Save().ok());
  EXPECT_EQ(OpenOk("")->Retrieve("k")->Reveal(), "v");
}

TEST_F(KeystoreTest, DamagedFilesGiveClearErrors) {
  auto ks = OpenOk();
  ks->Store("token", SecureString("very-secret"));
  ASSERT_TRUE(ks->Save().ok());
  const std::string good = FileContent();
  // The raw sealed bytes, so that single bits can be flipped before encoding again.
  const std::string sealed = *UnB64(good.substr(2));
  std::string tampered = sealed;
  // Offset 64 + 12 + 3 = 79 is the fourth ciphertext byte. One flipped bit there must fail
  // authentication.
  tampered[kSaltSize + kNonceSize + 3] ^= 0x01;
  std::string bad_tag = sealed;
  // The tag comes last, so this alters the tag and leaves the ciphertext intact.
  bad_tag.back() ^= 0x80;
  const std::string kAuth =
      "could not decrypt the keystore: message authentication failed (wrong password or damaged "
      "file)";

  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  // 76 bytes are exactly salt and nonce, with nothing to decrypt; 77 leave one body byte, too few
  // for a 16-byte tag. The "*" follows eight good characters, and positions count from after "v1",
  // hence byte 8. Cutting four characters removes one whole quantum, so base64 still decodes and
  // it is the tag check that rejects the file.
  const Case cases[] = {
      {"empty", "", "corrupt or empty keystore"},
      {"one byte", "v", "corrupt or empty keystore"},
      {"version only", "v1", "corrupt or empty keystore"},
      {"other version", "v2" + good.substr(2),
       "keystore format doesn't match expected version: 'v1' got 'v2'"},
      {"not a keystore", "{}", "keystore format doesn't match expected version: 'v1' got '{}'"},
      {"bad base64", "v1" + good.substr(2, 8) + "*" + good.substr(10),
       "could not decode the keystore: illegal base64 data at input byte 8"},
      {"short body", "v1" + B64(std::string(76, 'a')),
       "missing information in the file for decrypting the keystore"},
      {"body without full tag", "v1" + B64(std::string(77, 'a')), kAuth},
      {"tampered ciphertext", "v1" + B64(tampered), kAuth},
      {"tampered tag", "v1" + B64(bad_tag), kAuth},
      {"truncated", good.substr(0, good.size() - 4), kAuth},
  };
  for (const Case& c : cases) {
    WriteFile(c.content);
    std::string err = LoadError();
    EXPECT_EQ(err, c.want) << c.name;
    // The stored secret must not leak into an error text.
    EXPECT_EQ(err.find("very-secret"), std::string::npos) << c.name;
  }

  // Line breaks in the body are ignored.
  std::string wrapped = good.substr(0, 40) + "\r\n" + good.substr(40, 40) + "\n" + good.substr(80);
  // The breaks fall 38 and 78 characters into the body, both inside a quantum, so the decoder has
  // to carry its partial quantum across them.
  WriteFile(wrapped);
  EXPECT_EQ(LoadError(), "(loaded)");
}

TEST_F(KeystoreTest, UnexpectedPlaintextIsRejectedWithoutQuotingIt) {
  // Text that is not JSON, an array in place of an object, a secret that is not an object, a value
  // that is not a string, and a value that is not base64.
  const char* plaintexts[] = {
      "not json: the-secret",
      "[\"the-secret\"]",
      "{\"k\": \"the-secret\"}",
      "{\"k\": {\"value\": 5}}",
      "{\"k\": {\"value\": \"the-secret!\"}}",
  };
  for (const char* plain : plaintexts) {
    // Sealed with the password LoadError uses, so decryption succeeds and the parser is what must
    // refuse the content.
    auto sealed = Seal(plain, SecureString());
    ASSERT_TRUE(sealed.ok());
    WriteFile("v1" + B64(*sealed));
    // Comparing the whole message also proves that no part of the plaintext is quoted.
    EXPECT_EQ(LoadError(), "could not parse the keystore content") << plain;
  }
}

TEST_F(KeystoreTest, SaveFailuresNameThePathsAndLeaveNoTemporaryFile) {
  // The keystore's directory does not exist.
  std::string nodir = dir_ / "missing/ks";
  // Succeeds although the directory is missing, since an absent file means an empty keystore. The
  // problem surfaces at Save.
  auto ks = FileKeystore::Open(nodir, SecureString());
  ASSERT_TRUE(ks.ok());
  (*ks)->Store("k", SecureString("v"));
  EXPECT_EQ((*ks)->Save().message(), "cannot open file to save the keystore to '" + nodir +
                                         "', error: open " + nodir +
                                         ".tmp: No such file or directory");

  // The keystore path becomes a non-empty directory, so the new file cannot replace it.
  ks = FileKeystore::Open(dir_ / "other", SecureString());
  ASSERT_TRUE(ks.ok());
  // Created after Open, so that loading finds nothing at the path and the failure comes from the
  // rename.
  std::filesystem::create_directories(dir_ / "other/occupied");
  (*ks)->Store("k", SecureString("v"));
  std::string tmp = dir_ / "other.tmp";
  EXPECT_EQ((*ks)->Save().message(),
            "cannot replace the existing keystore, with the new keystore file at '" + tmp +
                "', error: rename " + tmp + " " + dir_ / "other" + ": Is a directory");
  // The temporary file was written before the rename failed, so it has to be removed again.
  EXPECT_FALSE(std::filesystem::exists(tmp));
}

TEST_F(KeystoreTest, CreateOverrideReplacesALeftoverTemporaryFile) {
  { std::ofstream(path_ + ".tmp") << "leftover"; }
  // Wider permissions than the keystore's 0600, so the mode check below shows that they do not
  // survive the replacement.
  ASSERT_EQ(::chmod((path_ + ".tmp").c_str(), 0644), 0);
  auto ks = OpenOk();
  ks->Store("k", SecureString("v"));
  // Fails on the leftover file, but the map is already emptied and still marked as changed.
  platform::Status plain = ks->Create(false);
  EXPECT_EQ(plain.message(), "cannot open file to save the keystore to '" + path_ +
                                 "', error: open " + path_ + ".tmp: File exists");
  // With override the leftover no longer blocks the save.
  ASSERT_TRUE(ks->Create(true).ok());
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto reopened = OpenOk();
  EXPECT_TRUE(reopened->List().empty());  // Create empties the keystore
  EXPECT_TRUE(reopened->IsPersisted());
}

TEST_F(KeystoreTest, ConcurrentReadersSeeWholeValuesWhileAWriterSaves) {
  auto ks = OpenOk();
  ks->Store("a", SecureString("alpha"));
  ASSERT_TRUE(ks->Save().ok());
  std::atomic<bool> done{false};
  // Readers count violations in an atomic, and the main thread checks the total once they have
  // finished.
  std::atomic<int> bad{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto v = ks->Retrieve("a");
        // The writer stores just these two values under "a", so anything else would be a torn or
        // missing read.
        if (!v.ok() || (v->Reveal() != "alpha" && v->Reveal() != "beta")) bad.fetch_add(1);
        auto keys = ks->List();
        // "a" is stored before the readers start and is never deleted, so the list cannot be
        // empty.
        if (keys.empty()) bad.fetch_add(1);
        (void)ks->GetConfig();
        std::this_thread::yield();
      }
    });
  }
  for (int i = 0; i < 5; ++i) {
    // Even rounds store "beta" and odd ones "alpha", while each round also adds a name, so the map
    // grows under the readers.
    ks->Store("a", SecureString(i % 2 ? "alpha" : "beta"));
    ks->Store("n" + std::to_string(i), SecureString("x"));
    ASSERT_TRUE(ks->Save().ok());
  }
  // Must precede clear(), which joins the threads: the loops watch this flag and not the jthread
  // stop token.
  done = true;
  readers.clear();
  EXPECT_EQ(bad.load(), 0);
  // Reopened from disk: "a" plus "n0" to "n4".
  EXPECT_EQ(OpenOk()->List().size(), 6u);
}

TEST_F(KeystoreTest, FactoryAndResolver) {
  EXPECT_EQ(DefaultKeystorePath("/var/lib/agent", "kestrup"), "/var/lib/agent/kestrup.keystore");

  // Empty settings, so the default path is used.
  auto byDefault = Factory(KeystoreSettings{}, path_, SecureString("pw"));
  ASSERT_TRUE(byDefault.ok());
  EXPECT_EQ((*byDefault)->ConfiguredPath(), path_);
  (*byDefault)->Store("es.password", SecureString("a,b [c]"));
  ASSERT_TRUE((*byDefault)->Save().ok());

  // The configured path must win; the default given here is one that does not exist.
  auto configured = Factory(KeystoreSettings{path_}, "/nonexistent/default", SecureString("pw"));
  ASSERT_TRUE(configured.ok());
  EXPECT_EQ((*configured)->ConfiguredPath(), path_);

  torva::cfg::Resolver resolve = ResolverWrap(*configured);
  auto hit = resolve("es.password");
  ASSERT_TRUE(hit.ok());
  ASSERT_TRUE(hit->has_value());
  // The comma and brackets must come through unchanged, not be read as a list.
  EXPECT_EQ((*hit)->text, "a,b [c]");
  EXPECT_FALSE((*hit)->mode.parse);  // secrets are taken verbatim
  auto miss = resolve("absent");
  // A missing name is a successful lookup without a value, not an error.
  ASSERT_TRUE(miss.ok());
  EXPECT_FALSE(miss->has_value());

  EXPECT_EQ(KeystoreSettingsError(platform::Status::Invalid("bad")).message(),
            "could not read keystore configuration, err: bad");
  // The file now exists under "pw", so Factory has to pass on the error from opening it with
  // another password.
  auto wrong = Factory(KeystoreSettings{}, path_, SecureString("nope"));
  EXPECT_FALSE(wrong.ok());
}

}  // namespace
}  // namespace torva::keystore
