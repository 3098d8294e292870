#pragma once
// The way a call reaches its operation on the local path.
namespace drav::calls {

enum class Route {
  read,           // repository opened for reading
  write,          // repository write token, then opened for writing
  no_store,       // repository opened without its stores
  none,           // no repository at all
  own,            // a body of its own (storage handles, sign-in, clone, create, ...)
  read_or_write,  // read or write, chosen from the call's record
};

}  // namespace drav::calls
