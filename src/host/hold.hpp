// A point where a program that unpacks or copies bytes to disk can be held part way, so that the
// process-level tests can kill it (or the application that started it) at a known moment: with
// the first bytes written, half-way. Development builds only, and only when the test asks for it
// through the environment:
//   KELVO_TEST_HOLD="<program> <bytes> <file>"
// The program whose short name is <program> (as started: "hdiutil", "ditto", ...) holds before
// its next write once it has written <bytes> bytes or more: it writes its process id into <file>
// and waits until "<file>.go" exists. Production builds never hold.
#pragma once

#include <cstdint>

namespace host {

// Called before each write of unpacked or copied bytes with the byte count about to be written.
void before_write(std::uint64_t bytes);

}  // namespace host
