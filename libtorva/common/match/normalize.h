// Rewrites of a parsed pattern that expose the shapes the literal matchers answer: counted
// repetitions become concatenations of one shared node, capture groups go, a leading or trailing
// `.*` is trimmed, and runs of equal elements become counted repetitions.
#pragma once

#include "libtorva/common/match/syntax.h"

namespace torva::common::match {

// Rewrites every counted repetition: x{n} becomes a concatenation of n references to x (the same
// node), x{n,} becomes n-1 references followed by x+, x{n,m} n references followed by nested
// optional groups; x{0} becomes the empty match and x{1} x itself. Shared nodes stay shared.
syntax::NodePtr Simplify(const syntax::NodePtr& n);

// Applies the normalization passes until none reports a change. The result matches the same texts
// as the pattern, except that a dropped leading `^.*` or trailing `.*$` no longer ties the match to
// the first or last line of a text holding line feeds.
syntax::NodePtr Normalize(syntax::NodePtr n);

}  // namespace torva::common::match
