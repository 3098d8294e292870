/*
 * Matches Lua patterns by backtracking, counting steps and charging them to the script's budget.
 * The bounded_ functions read the Lua arguments, prepare() a MatchState once per subject and
 * restart() it before each attempt. do_match() walks the pattern, recursing through the expand and
 * capture helpers where several continuations may be tried, and returns the match's end or null.
 * Captures stay in the MatchState for push_captures() and the replacement code to read. The state
 * points into strings that Lua owns, so these must stay on the stack or in a closure while it is
 * used.
 */
#include "lua_patterns.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "call_budget.h"

// Everything here raises Lua errors (longjmp), so no function holds an object with a
// destructor; the match state is a plain record.

namespace nalvo {

namespace {

constexpr char escape = '%';
constexpr const char* specials = "^$*+?.([%-";
constexpr int max_captures = 32;
// Limits nested do_match() calls, and so the C stack. Each open or close of a capture holds one
// level until the rest has matched: "(a)(b)" needs five, one for the start and four for its
// brackets.
constexpr int max_match_depth = 200;
// Both marks are negative, so neither can clash with a real capture's length, which is 0 or more.
constexpr std::ptrdiff_t capture_unfinished = -1;
constexpr std::ptrdiff_t capture_position = -2;
// A matching step (one character test or one attempt) is cheaper than an instruction.
constexpr std::int64_t steps_per_unit = 8;
// One charge is 8192 / 8 = 1024 units. Up to 8191 steps can remain uncharged when a match ends.
constexpr std::int64_t steps_per_charge = 8192;

struct Capture {
  const char* init;
  std::ptrdiff_t length;
};

// source_init and source_end span the whole subject even when matching starts later, so positions
// count from its start and %f can look back. Only the first `level` captures hold values.
struct MatchState {
  const char* source_init;
  const char* source_end;
  const char* pattern_end;
  lua_State* L;
  int depth_left;
  int level;
  std::int64_t steps;
  Capture capture[max_captures];
};

// The <cctype> functions need 0 to 255, while a plain char may be negative, so bytes are widened
// here first.
unsigned char byte_at(const char* p) noexcept { return static_cast<unsigned char>(*p); }

// The count goes back to 0 before the charge, so it is already right if the charge leaves by a Lua
// error.
void count_step(MatchState* ms) {
  if (++ms->steps < steps_per_charge) return;
  ms->steps = 0;
  charge_script_work(ms->L, steps_per_charge / steps_per_unit);
}

// Leaves level and depth_left unset, so restart() must run before do_match(). A caller that skips
// a leading '^' must lower lp too, or pattern_end lands one byte too far.
void prepare(MatchState* ms, lua_State* L, const char* s, std::size_t ls, const char* p, std::size_t lp) {
  ms->L = L;
  ms->source_init = s;
  ms->source_end = s + ls;
  ms->pattern_end = p + lp;
  ms->steps = 0;
}

// steps is left alone, so many short attempts along a long subject still add up to a charge.
void restart(MatchState* ms) {
  ms->level = 0;
  ms->depth_left = max_match_depth;
}

// Takes the digit character and returns a zero-based index: '2' gives 1. '0' gives -1 and is
// refused, as is a capture still open, like the one "%1" names in "(a%1)".
int check_capture(MatchState* ms, int l) {
  l -= '1';
  if (l < 0 || l >= ms->level || ms->capture[l].length == capture_unfinished) {
    return luaL_error(ms->L, "invalid capture index %%%d", l + 1);
  }
  return l;
}

// Searches from the newest capture down, so ')' closes the innermost open one: in "((a)b)" first
// index 1, then index 0.
int capture_to_close(MatchState* ms) {
  for (int level = ms->level - 1; level >= 0; --level) {
    if (ms->capture[level].length == capture_unfinished) return level;
  }
  return luaL_error(ms->L, "invalid pattern capture");
}

// Returns the place just after one pattern item, where a repetition character may stand: the '+'
// in "[a-z]+". That may be pattern_end, where a read gives the zero Lua keeps after its strings.
const char* class_end(MatchState* ms, const char* p) {
  switch (*p++) {
    case escape:
      if (p == ms->pattern_end) luaL_error(ms->L, "malformed pattern (ends with '%%')");
      return p + 1;
    case '[':
      if (*p == '^') ++p;
      do {  // the first character of a set may be ']'
        if (p == ms->pattern_end) luaL_error(ms->L, "malformed pattern (missing ']')");
        if (*(p++) == escape && p < ms->pattern_end) ++p;
      } while (*p != ']');
      return p + 1;
    default:
      return p;
  }
}

// An upper-case letter inverts its class: 'D' is looked up as 'd' and the answer turned round.
// Characters that name no class stand for themselves, so "%." matches a dot.
bool match_class(int c, int cl) noexcept {
  bool result = false;
  switch (std::tolower(cl)) {
    case 'a': result = std::isalpha(c) != 0; break;
    case 'c': result = std::iscntrl(c) != 0; break;
    case 'd': result = std::isdigit(c) != 0; break;
    case 'g': result = std::isgraph(c) != 0; break;
    case 'l': result = std::islower(c) != 0; break;
    case 'p': result = std::ispunct(c) != 0; break;
    case 's': result = std::isspace(c) != 0; break;
    case 'u': result = std::isupper(c) != 0; break;
    case 'w': result = std::isalnum(c) != 0; break;
    case 'x': result = std::isxdigit(c) != 0; break;
    case 'z': result = c == 0; break;  // kept by Lua for old patterns
    default: return cl == c;
  }
  return std::isupper(cl) ? !result : result;
}

// p is at the '[' of a set, set_end at its ']'.
bool match_bracket_class(int c, const char* p, const char* set_end) noexcept {
  // found is the answer for a hit. With "[^a-c]" it is false: 'b' hits the range and returns
  // false, while 'd' hits nothing and returns !found, true.
  bool found = true;
  if (*(p + 1) == '^') {
    found = false;
    ++p;
  }
  while (++p < set_end) {
    if (*p == escape) {
      ++p;
      if (match_class(c, byte_at(p))) return found;
    } else if (*(p + 1) == '-' && p + 2 < set_end) {
      // A '-' just before the closing ']' fails the test above and is taken literally, so "[a-]"
      // matches 'a' or '-'.
      p += 2;
      if (byte_at(p - 2) <= c && c <= byte_at(p)) return found;
    } else if (byte_at(p) == c) {
      return found;
    }
  }
  return !found;
}

// Counts the step even at the end of the source, where no character can match. For a set, ep must
// come from class_end(), as ep - 1 is taken as its ']'.
bool single_match(MatchState* ms, const char* s, const char* p, const char* ep) {
  count_step(ms);
  if (s >= ms->source_end) return false;
  const int c = byte_at(s);
  switch (*p) {
    case '.': return true;
    case escape: return match_class(c, byte_at(p + 1));
    case '[': return match_bracket_class(c, p, ep - 1);
    default: return byte_at(p) == c;
  }
}

// p is at the two delimiters. "%b()" on "(a(b)c)" takes depth through 1, 2, 1, 0 and ends after
// the last bracket. close is tested before open, so two equal delimiters pair up instead of
// nesting forever.
const char* match_balance(MatchState* ms, const char* s, const char* p) {
  if (p >= ms->pattern_end - 1) luaL_error(ms->L, "malformed pattern (missing arguments to '%%b')");
  if (*s != *p) return nullptr;
  const char open = *p;
  const char close = *(p + 1);
  int depth = 1;
  while (++s < ms->source_end) {
    count_step(ms);
    if (*s == close) {
      if (--depth == 0) return s + 1;
    } else if (*s == open) {
      ++depth;
    }
  }
  return nullptr;
}

const char* do_match(MatchState* ms, const char* s, const char* p);

// Takes as many characters as fit, then gives them back one by one. For "a*ab" on "aaab", i
// reaches 3, the rest fails there, and i = 2 matches.
const char* max_expand(MatchState* ms, const char* s, const char* p, const char* ep) {
  std::ptrdiff_t i = 0;
  while (single_match(ms, s + i, p, ep)) ++i;
  for (; i >= 0; --i) {
    if (const char* result = do_match(ms, s + i, ep + 1)) return result;
  }
  return nullptr;
}

// Tries the rest first and takes one more character only when that fails, which gives the shortest
// match. The loop adds no depth, however long the subject.
const char* min_expand(MatchState* ms, const char* s, const char* p, const char* ep) {
  for (;;) {
    if (const char* result = do_match(ms, s, ep + 1)) return result;
    if (!single_match(ms, s, p, ep)) return nullptr;
    ++s;
  }
}

// The level goes up before the rest is matched, because a later ')' or "%1" looks the capture up.
// On failure it goes down again, so the next alternative sees the old captures.
const char* start_capture(MatchState* ms, const char* s, const char* p, std::ptrdiff_t what) {
  const int level = ms->level;
  if (level >= max_captures) luaL_error(ms->L, "too many captures");
  ms->capture[level].init = s;
  ms->capture[level].length = what;
  ms->level = level + 1;
  const char* result = do_match(ms, s, p);
  if (result == nullptr) --ms->level;
  return result;
}

const char* end_capture(MatchState* ms, const char* s, const char* p) {
  const int l = capture_to_close(ms);
  ms->capture[l].length = s - ms->capture[l].init;
  const char* result = do_match(ms, s, p);
  // Reopened so that backtracking can close it elsewhere: for "(a*)ab" on "aab" it closes with
  // length 2, fails, then closes with length 1.
  if (result == nullptr) ms->capture[l].length = capture_unfinished;
  return result;
}

// A position capture's length of -2 becomes a huge size_t, so a reference to one never matches.
// The length test comes first to keep memcmp inside the subject.
const char* match_capture(MatchState* ms, const char* s, int l) {
  l = check_capture(ms, l);
  const auto length = static_cast<std::size_t>(ms->capture[l].length);
  if (static_cast<std::size_t>(ms->source_end - s) >= length && std::memcmp(ms->capture[l].init, s, length) == 0) {
    return s + length;
  }
  return nullptr;
}

// Simple items only move s and p round the loop. Normal exits break to the end, where the depth
// level is given back; an error jumps past that, and the next restart() resets it.
const char* do_match(MatchState* ms, const char* s, const char* p) {
  if (ms->depth_left-- == 0) luaL_error(ms->L, "pattern too complex");
  count_step(ms);
  for (;;) {
    if (p == ms->pattern_end) break;
    if (*p == '(') {
      s = *(p + 1) == ')' ? start_capture(ms, s, p + 2, capture_position) : start_capture(ms, s, p + 1, capture_unfinished);
      break;
    }
    if (*p == ')') {
      s = end_capture(ms, s, p + 1);
      break;
    }
    if (*p == '$' && p + 1 == ms->pattern_end) {
      s = s == ms->source_end ? s : nullptr;
      break;
    }
    if (*p == escape && *(p + 1) == 'b') {
      s = match_balance(ms, s, p + 2);
      if (s == nullptr) break;
      p += 4;
      continue;
    }
    if (*p == escape && *(p + 1) == 'f') {
      p += 2;
      if (*p != '[') luaL_error(ms->L, "missing '[' after '%%f' in pattern");
      const char* ep = class_end(ms, p);
      // Both edges of the subject count as a zero byte: here before the start, and below by
      // reading Lua's terminating zero at the end. So "%f[%w]" matches at the start of "the".
      const char previous = s == ms->source_init ? '\0' : *(s - 1);
      if (!match_bracket_class(static_cast<unsigned char>(previous), p, ep - 1) &&
          match_bracket_class(byte_at(s), p, ep - 1)) {
        p = ep;
        continue;
      }
      s = nullptr;
      break;
    }
    if (*p == escape && std::isdigit(byte_at(p + 1))) {
      s = match_capture(ms, s, byte_at(p + 1));
      if (s == nullptr) break;
      p += 2;
      continue;
    }
    // A single character class, perhaps with a repetition after it.
    const char* ep = class_end(ms, p);
    // A failed test, also at the end of the source, is no failure for an item that may occur zero
    // times: the pattern moves past its repetition character.
    if (!single_match(ms, s, p, ep)) {
      if (*ep == '*' || *ep == '?' || *ep == '-') {
        p = ep + 1;
        continue;
      }
      s = nullptr;
      break;
    }
    if (*ep == '?') {
      if (const char* result = do_match(ms, s + 1, ep + 1)) {
        s = result;
        break;
      }
      p = ep + 1;
      continue;
    }
    if (*ep == '+') {
      s = max_expand(ms, s + 1, p, ep);
      break;
    }
    if (*ep == '*') {
      s = max_expand(ms, s, p, ep);
      break;
    }
    if (*ep == '-') {
      s = min_expand(ms, s, p, ep);
      break;
    }
    ++s;
    p = ep;
  }
  ++ms->depth_left;
  return s;
}

// Capture i as its text (pushed by the caller) or, for a position capture, pushed here as
// an integer; without captures, capture 0 is the whole match.
std::ptrdiff_t get_capture(MatchState* ms, int i, const char* s, const char* e, const char** text) {
  if (i >= ms->level) {
    if (i != 0) luaL_error(ms->L, "invalid capture index %%%d", i + 1);
    *text = s;
    return e - s;
  }
  const std::ptrdiff_t length = ms->capture[i].length;
  *text = ms->capture[i].init;
  // Reached when the pattern ends without closing the capture, as "(a" does.
  if (length == capture_unfinished) luaL_error(ms->L, "unfinished capture");
  if (length == capture_position) lua_pushinteger(ms->L, (ms->capture[i].init - ms->source_init) + 1);
  return length;
}

void push_capture(MatchState* ms, int i, const char* s, const char* e) {
  const char* text = nullptr;
  const std::ptrdiff_t length = get_capture(ms, i, s, e, &text);
  if (length != capture_position) lua_pushlstring(ms->L, text, static_cast<std::size_t>(length));
}

// A null s means the whole match is not wanted: find already returns the two positions and adds
// only real captures.
int push_captures(MatchState* ms, const char* s, const char* e) {
  const int levels = ms->level == 0 && s != nullptr ? 1 : ms->level;
  luaL_checkstack(ms->L, levels, "too many captures");
  for (int i = 0; i < levels; ++i) push_capture(ms, i, s, e);
  return levels;
}

// A start position as Lua takes it: negative counts from the end, 0 and anything before
// the start mean 1.
std::size_t start_position(lua_Integer position, std::size_t length) noexcept {
  if (position > 0) return static_cast<std::size_t>(position);
  if (position == 0) return 1;
  if (position < -static_cast<lua_Integer>(length)) return 1;
  // For length 5 and position -1 the cast wraps to a huge value, and adding 5 and 1 wraps it back
  // to 5.
  return length + static_cast<std::size_t>(position) + 1;
}

bool has_no_specials(const char* p, std::size_t length) noexcept {
  std::size_t offset = 0;
  do {  // strpbrk stops at embedded zeros
    if (std::strpbrk(p + offset, specials) != nullptr) return false;
    offset += std::strlen(p + offset) + 1;
  } while (offset <= length);
  return true;
}

int find_or_match(lua_State* L, bool find) {
  std::size_t ls = 0;
  std::size_t lp = 0;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  const std::size_t init = start_position(luaL_optinteger(L, 3, 1), ls) - 1;
  // init == ls passes, since an empty match can still succeed at the very end.
  if (init > ls) {
    lua_pushnil(L);
    return 1;
  }
  if (find && (lua_toboolean(L, 4) || has_no_specials(p, lp))) {
    // The plain search takes no matcher steps, so it is charged by length, one unit for each full
    // 256 bytes.
    charge_script_work(L, static_cast<std::int64_t>((ls - init) / 256));
    const void* found = lp == 0 ? s + init : memmem(s + init, ls - init, p, lp);
    if (found != nullptr) {
      const std::ptrdiff_t at = static_cast<const char*>(found) - s;
      lua_pushinteger(L, at + 1);
      lua_pushinteger(L, at + static_cast<std::ptrdiff_t>(lp));
      return 2;
    }
    lua_pushnil(L);
    return 1;
  }
  MatchState ms;
  const char* s1 = s + init;
  const bool anchor = *p == '^';
  if (anchor) {
    ++p;
    --lp;
  }
  prepare(&ms, L, s, ls, p, lp);
  // Tries each start up to and including source_end, where an empty match can succeed; an anchored
  // pattern gets one attempt.
  do {
    restart(&ms);
    if (const char* end = do_match(&ms, s1, p)) {
      if (!find) return push_captures(&ms, s1, end);
      lua_pushinteger(L, (s1 - s) + 1);
      lua_pushinteger(L, end - s);
      return push_captures(&ms, nullptr, nullptr) + 2;
    }
  } while (s1++ < ms.source_end && !anchor);
  lua_pushnil(L);
  return 1;
}

int bounded_find(lua_State* L) { return find_or_match(L, true); }
int bounded_match(lua_State* L) { return find_or_match(L, false); }

struct GmatchState {
  const char* source;
  const char* pattern;
  const char* last_match;
  MatchState ms;
};

int gmatch_step(lua_State* L) {
  auto* gm = static_cast<GmatchState*>(lua_touserdata(L, lua_upvalueindex(3)));
  // The iterator may be called from another coroutine than the one that made it, so pushes and
  // errors must use the current state.
  gm->ms.L = L;
  for (const char* source = gm->source; source <= gm->ms.source_end; ++source) {
    restart(&gm->ms);
    const char* end = do_match(&gm->ms, source, gm->pattern);
    // An end equal to last_match is an empty match right where the last one stopped. Skipping it
    // makes "%a*" on "ab cd" give just "ab" and "cd".
    if (end != nullptr && end != gm->last_match) {
      gm->source = gm->last_match = end;
      return push_captures(&gm->ms, source, end);
    }
  }
  return 0;
}

int bounded_gmatch(lua_State* L) {
  std::size_t ls = 0;
  std::size_t lp = 0;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  std::size_t init = start_position(luaL_optinteger(L, 3, 1), ls) - 1;
  lua_settop(L, 2);  // the closure keeps both strings alive
  auto* gm = static_cast<GmatchState*>(lua_newuserdatauv(L, sizeof(GmatchState), 0));
  // One past the end, so the first step finds nothing and ends the iteration.
  if (init > ls) init = ls + 1;
  prepare(&gm->ms, L, s, ls, p, lp);
  gm->source = s + init;
  // A leading '^' is not stripped here, so it matches a literal '^'.
  gm->pattern = p;
  gm->last_match = nullptr;
  lua_pushcclosure(L, gmatch_step, 3);
  return 1;
}

void add_replacement_text(MatchState* ms, luaL_Buffer* b, const char* s, const char* e) {
  lua_State* L = ms->L;
  std::size_t length = 0;
  const char* text = lua_tolstring(L, 3, &length);
  const char* p = nullptr;
  while ((p = static_cast<const char*>(std::memchr(text, escape, length))) != nullptr) {
    luaL_addlstring(b, text, static_cast<std::size_t>(p - text));
    ++p;
    if (*p == escape) {
      luaL_addchar(b, *p);
    } else if (*p == '0') {
      luaL_addlstring(b, s, static_cast<std::size_t>(e - s));
    } else if (std::isdigit(byte_at(p))) {
      const char* capture = nullptr;
      const std::ptrdiff_t capture_length = get_capture(ms, *p - '1', s, e, &capture);
      if (capture_length == capture_position) {
        // get_capture() has pushed the position as an integer; luaL_addvalue() takes it off again,
        // as the buffer needs the stack level back.
        luaL_addvalue(b);
      } else {
        luaL_addlstring(b, capture, static_cast<std::size_t>(capture_length));
      }
    } else {
      luaL_error(L, "invalid use of '%c' in replacement string", escape);
    }
    length -= static_cast<std::size_t>(p + 1 - text);
    text = p + 1;
  }
  luaL_addlstring(b, text, length);
}

// Adds the replacement of one match; false when the match is kept as it was.
bool add_replacement(MatchState* ms, luaL_Buffer* b, const char* s, const char* e, int kind) {
  lua_State* L = ms->L;
  if (kind == LUA_TFUNCTION) {
    lua_pushvalue(L, 3);
    const int count = push_captures(ms, s, e);
    lua_call(L, count, 1);
  } else if (kind == LUA_TTABLE) {
    push_capture(ms, 0, s, e);
    lua_gettable(L, 3);
  } else {
    add_replacement_text(ms, b, s, e);
    return true;
  }
  if (!lua_toboolean(L, -1)) {
    lua_pop(L, 1);
    luaL_addlstring(b, s, static_cast<std::size_t>(e - s));
    return false;
  }
  if (!lua_isstring(L, -1)) luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  luaL_addvalue(b);
  return true;
}

int bounded_gsub(lua_State* L) {
  std::size_t ls = 0;
  std::size_t lp = 0;
  const char* source = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  const char* last_match = nullptr;
  const int kind = lua_type(L, 3);
  // The default is the most matches possible: an empty pattern on "abc" matches four times, before
  // each letter and at the end.
  const lua_Integer most = luaL_optinteger(L, 4, static_cast<lua_Integer>(ls) + 1);
  const bool anchor = *p == '^';
  lua_Integer count = 0;
  bool changed = false;
  luaL_argexpected(L, kind == LUA_TNUMBER || kind == LUA_TSTRING || kind == LUA_TFUNCTION || kind == LUA_TTABLE, 3,
                   "string/function/table");
  MatchState ms;
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  if (anchor) {
    ++p;
    --lp;
  }
  prepare(&ms, L, source, ls, p, lp);
  while (count < most) {
    restart(&ms);
    const char* end = do_match(&ms, source, p);
    if (end != nullptr && end != last_match) {
      ++count;
      // add_replacement() stands left of || so that it runs even once changed is true.
      changed = add_replacement(&ms, &b, source, end, kind) || changed;
      source = last_match = end;
    } else if (source < ms.source_end) {
      luaL_addchar(&b, *source++);
    } else {
      break;
    }
    if (anchor) break;
  }
  if (!changed) {
    lua_pushvalue(L, 1);
  } else {
    luaL_addlstring(&b, source, static_cast<std::size_t>(ms.source_end - source));
    luaL_pushresult(&b);
  }
  lua_pushinteger(L, count);
  return 2;
}

}  // namespace

// string_library must be an absolute index: each function is pushed before lua_setfield(), which
// would shift a negative one.
void install_bounded_patterns(lua_State* L, int string_library) {
  lua_pushcfunction(L, bounded_find);
  lua_setfield(L, string_library, "find");
  lua_pushcfunction(L, bounded_match);
  lua_setfield(L, string_library, "match");
  lua_pushcfunction(L, bounded_gmatch);
  lua_setfield(L, string_library, "gmatch");
  lua_pushcfunction(L, bounded_gsub);
  lua_setfield(L, string_library, "gsub");
}

}  // namespace nalvo
