#pragma once

// The Lua text run in every module state before the module's own chunk: the two module
// constructors nalvo.behavior and nalvo.system. It creates no other global.

namespace nalvo {

extern const char* const script_prelude;

}  // namespace nalvo
