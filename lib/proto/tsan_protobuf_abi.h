// Forced into every translation unit of the thread-sanitizer build (see the top CMakeLists.txt).
// protobuf's map_field.h gives MapFieldBase two extra members when it sees __SANITIZE_THREAD__,
// but Debian's libprotobuf is built without the sanitizer: its out-of-line MapFieldBase code
// (the map/repeated synchronisation behind reflection) would read our objects at the wrong
// offsets. Reading map_field.h once with the macro hidden gives every unit the library's layout.
#pragma once

// The standard library's own configuration first, so that it still sees the sanitizer.
#include <cstddef>

#pragma push_macro("__SANITIZE_THREAD__")
#undef __SANITIZE_THREAD__
#include <google/protobuf/map_field.h>
#pragma pop_macro("__SANITIZE_THREAD__")
