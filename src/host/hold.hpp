// A point where a program that unpacks, copies or removes files can be held part way, so that the
// process-level tests can kill it (or the application that started it) at a known moment: with
// the first bytes written, half-way through a removal. Development builds only, and only when the
// test asks for it through the environment:
//   KELVO_TEST_HOLD="<program> <bytes> <file>"          held before a write
//   KELVO_TEST_HOLD="<program> removed:<entries> <file>"  held before a removal
// The program whose short name is <program> (as started: "hdiutil", "ditto", ...) holds before
// its next write once it has written <bytes> bytes or more (or before its next removal once it has
// removed <entries> files and folders or more): it writes its process id into <file> and waits
// until "<file>.go" exists. Production builds never hold.
#pragma once

#include <cstdint>

namespace host {

// Called before each write of unpacked or copied bytes with the byte count about to be written.
void before_write(std::uint64_t bytes);

// Called before each file or folder a removal deletes.
void before_removal();

}  // namespace host
