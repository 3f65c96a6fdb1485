// Opening the file a harvester reads: checks that it is the file the input found and positions it
// where reading resumes.
#pragma once

#include <memory>

#include "kestrup/harvester/log/config.h"
#include "kestrup/harvester/log/source.h"
#include "kestrup/input/file/state.h"
#include "libtorva/reader/readfile/encoding.h"
#include "platform/status.h"

namespace kestrup::harvester::log {

struct OpenedSource {
  std::unique_ptr<Source> source;
  std::unique_ptr<torva::reader::readfile::Encoding> encoding;  // created for this file
  // The bytes before the starting offset: the first min(kHeadBytes, offset) and the last
  // min(kTailBytes, offset), to seed the reader's content marks.
  std::string head;
  std::string tail;
};

// Opens the source for the input type in `config.type`. For files ("log", "docker",
// "container"): opens state->source, requires a regular file with the identity of
// state->fileinfo, creates the encoding (which may read a byte-order mark), seeks to
// state->offset when it is positive, and stores the resulting position in state->offset.
// Before resuming at a positive offset it compares state->content with the file: a file whose
// head differs is another file that got the identity of the one read before (logged, counted in
// kestrup.input.log.files.reused); one whose bytes before the offset differ was truncated and
// written again (logged as a truncation, counted in kestrup.input.log.files.truncated). Either
// is read from the start.
// Raises the open_files metric for an opened file; on any failure the file is closed again and
// the metric lowered. "stdin" takes standard input (OpenStdin, pipe.h). Other types fail with
// "Invalid harvester type: <type>".
platform::Result<OpenedSource> OpenSource(const Config& config, input::file::State* state);

// The mode bits as "drwxr-xr-x": the kind letters of a directory (d), symbolic link (L), named
// pipe (p), socket (S), device (D, with c for a character device), then the permissions.
std::string ModeString(uint32_t mode);

}  // namespace kestrup::harvester::log
