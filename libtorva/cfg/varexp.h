// Texts with "${...}" references: their parsed form. Resolution lives in varexp.cc behind
// detail::ResolveNode and detail::LookupPath (node.h).
//
// Grammar: "${" name [op arg] "}" where op is ":" (default), ":+" (alternative) or ":?" (error
// message); name and arg may contain references themselves. Outside a name, "$$" is "$" and "$}"
// is "}". A reference without its closing brace is "unterminated brace".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace torva::cfg::detail {

struct Ref;

struct Piece {
  std::string text;                // literal text, when ref is null
  std::shared_ptr<const Ref> ref;  // a reference
};

struct Expr {
  std::vector<Piece> pieces;
};

enum class RefOp { kNone, kDefault, kAlternative, kError };

struct Ref {
  Expr name;
  RefOp op = RefOp::kNone;
  Expr arg;
};

platform::Result<std::shared_ptr<const Expr>> ParseExpr(std::string_view text);

}  // namespace torva::cfg::detail
