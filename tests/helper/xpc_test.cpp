// The wire format of the host's XPC, and the fuzz target of the helper's request decoding run over
// generated inputs (libFuzzer runs it for real in fuzzing builds).
#include "host/xpc/xpc.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

// Builds four encoded seed frames over three frame kinds, including a non-dictionary and an empty
// dictionary, and uses them three ways. Fed one byte at a time into a FrameReader, they check
// framing and decoding; damaged by hand, they check that decode_frame refuses malformed input.
// Mutated at random, they are passed to the fuzz entry point declared here, and the test checks
// only that each call returns. The random generator gets a fixed seed, so every run applies the
// same mutations and a failure reproduces.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using host::xpc::Dictionary;
using host::xpc::Frame;
using host::xpc::FrameKind;

std::vector<std::string> seeds() {
  return {
      host::xpc::encode_frame(Frame{FrameKind::MessageExpectingReply, 1,
                                    Dictionary{{"operation", std::string("install")},
                                               {"product", std::string("Pellin")},
                                               {"package", std::string("/Volumes/P/P.pkg")},
                                               {"audioUnit", true},
                                               {"vst3", false},
                                               {"n", std::int64_t{-5}}}}),
      host::xpc::encode_frame(Frame{FrameKind::Message, 2, std::string("not a dictionary")}),
      host::xpc::encode_frame(Frame{FrameKind::Reply, 3, true}),
      host::xpc::encode_frame(Frame{FrameKind::MessageExpectingReply, 4, Dictionary{}}),
  };
}

TEST(XpcFrames, RoundTripAndStreamSplitting) {
  std::string stream;
  for (const auto& s : seeds()) stream += s;
  host::xpc::FrameReader reader;
  std::vector<Frame> frames;
  // One byte at a time makes the reader hold partial frames: next gives an empty inner value until
  // a frame completes, and no value at all only on error.
  for (char c : stream) {  // one byte at a time
    reader.append(std::string_view(&c, 1));
    auto next = reader.next();
    ASSERT_TRUE(next.has_value());
    if (*next) frames.push_back(**next);
  }
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(std::get<Dictionary>(frames[0].object).size(), 6u);
  EXPECT_EQ(std::get<std::string>(frames[1].object), "not a dictionary");
  EXPECT_EQ(frames[3].number, 4u);
}

TEST(XpcFrames, RefusesMalformedFrames) {
  // The seed minus its first four bytes, which the reader takes as a length, so decode_frame sees
  // the frame body alone.
  const std::string good = seeds()[0].substr(4);
  std::string duplicate = host::xpc::encode_frame(Frame{FrameKind::Message, 1, Dictionary{{"a", true}}}).substr(4);
  duplicate[13] = 2;                  // claim two entries
  duplicate += duplicate.substr(14);  // and repeat the first
  const std::string cases[] = {
      "",
      good.substr(0, good.size() - 1),
      good + "x",
      std::string("\x07") + good.substr(1),
      duplicate,
      std::string("\x00\x00\x00\x00\x00\x00\x00\x00\x01s\x00\x00\x00\x02\x61\x00", 16),  // NUL inside a string
  };
  // Each case must be refused: empty input, one byte short, one byte extra, a changed first byte,
  // a repeated key and a string holding a NUL.
  for (const auto& c : cases) EXPECT_FALSE(host::xpc::decode_frame(c).has_value());
  host::xpc::FrameReader reader;
  reader.append(std::string("\x7f\xff\xff\xff", 4));
  EXPECT_FALSE(reader.next().has_value());  // larger than any frame may be
}

TEST(XpcFrames, RequestDecodingSurvivesMutatedInput) {
  std::mt19937 random(20261216);
  for (const auto& seed : seeds()) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
    for (int i = 0; i < 3000; ++i) {
      std::string input = seed;
      // One to four edits per input, each overwriting a byte, erasing up to eight bytes or
      // inserting up to four copies of one byte.
      const int edits = 1 + static_cast<int>(random() % 4);
      for (int e = 0; e < edits && !input.empty(); ++e) {
        std::size_t at = random() % input.size();
        switch (random() % 3) {
          case 0: input[at] = static_cast<char>(random()); break;
          case 1: input.erase(at, 1 + random() % 8); break;
          default: input.insert(at, std::string(1 + random() % 4, static_cast<char>(random()))); break;
        }
      }
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    }
  }
}

}  // namespace
