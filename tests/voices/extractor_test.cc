/*
 * Checks that a speaker model is either loaded and used or turned down with an error value,
 * without harm to the process. Damaged models are made from the shipped one by rewriting its
 * metadata at the protobuf level or by changing a single operator name, so each differs from a
 * good model in one known way. The tests go from loading, through failures at load time and while
 * running, to the embeddings themselves, and load the good model again after the failures.
 */
#include "voices/extractor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <map>

#include "tests/support/failing_model.h"
#include "tests/support/speech.h"
#include "tests/support/temp_dir.h"
#include "voices/model_check.h"

namespace dazo {
namespace {

using testing::TempDir;

std::string model_bytes() {
  std::ifstream in(DAZO_VOICES_MODEL, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const std::filesystem::path& p, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are on disk before a
  // model is loaded from the path.
  std::ofstream(p, std::ios::binary) << bytes;
}

// Protobuf pieces for editing the shipped model's metadata.
std::string varint(std::uint64_t v) {
  std::string s;
  // Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes AC 02.
  // The loop runs at least once, so 0 still gives one byte.
  do {
    auto b = static_cast<char>(v & 0x7F);
    v >>= 7;
    if (v != 0) b = static_cast<char>(b | 0x80);
    s += b;
  } while (v != 0);
  return s;
}
std::string field(std::uint64_t number, const std::string& bytes) {
  // Wire type 2 means a length followed by that many bytes. For field 14 the key is 14 x 8 + 2 =
  // 114.
  return varint(number << 3 | 2) + varint(bytes.size()) + bytes;
}

// The shipped model with its metadata replaced (an empty value drops the key).
std::string with_metadata(const std::map<std::string, std::string>& changes) {
  std::string in = model_bytes(), out;
  std::map<std::string, std::string> meta;
  std::size_t pos = 0;
  // Moves the position it is given past the number it reads. It does not check for the end of the
  // input, so it is fit only for a well-formed model.
  auto read_varint = [&](std::size_t& at) {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      auto b = static_cast<unsigned char>(in[at++]);
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return v;
    }
  };
  while (pos < in.size()) {
    std::size_t start = pos;
    std::uint64_t key = read_varint(pos);
    if ((key & 7) == 0) {
      read_varint(pos);
    } else {
      // The right side runs first and moves pos past the length bytes; the length is then added to
      // that new position, which lands on the next field.
      pos += read_varint(pos);  // every other top-level field is length-delimited
    }
    // Field 14 of an ONNX model holds its metadata entries. They are left out here and written
    // anew at the end; every other field is copied byte for byte, key included.
    if (key >> 3 != 14) out += in.substr(start, pos - start);
  }
  std::map<std::string, std::string> entries = {{"framework", "wespeaker"},
                                                {"sample_rate", "16000"},
                                                {"output_dim", "48"},
                                                {"normalize_samples", "1"},
                                                {"language", "any"}};
  // Changes replace a default or add a key that has none, such as feature_normalize_type.
  for (const auto& [k, v] : changes) entries[k] = v;
  for (const auto& [k, v] : entries) {
    // Only the value of kDrop leaves a key out; an empty string would be written as an empty
    // value.
    if (v != "\x7f") out += field(14, field(1, k) + field(2, v));
  }
  return out;
}
const std::string kDrop = "\x7f";

TEST(VoiceExtractor, LoadsTheShippedModel) {
  auto e = new_voice_extractor(DAZO_VOICES_MODEL, 2);
  ASSERT_TRUE(e) << e.error().reason();
  EXPECT_EQ(e->dim(), 48u);
  EXPECT_TRUE(check_speaker_model(model_bytes()));
}

// Every bad model ends as an error value, and the process goes on to load
// and use the good model afterwards.
TEST(VoiceExtractor, ModelFailuresAreErrorsAndTheProcessSurvives) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  write(dir / "empty.onnx", "");
  write(dir / "garbage.onnx", "this is not a protobuf \xff\xff\xff\xff");
  // Nothing but the metadata is removed; the network in it is still the good one.
  write(dir / "nometa.onnx", with_metadata({{"framework", kDrop},
                                            {"sample_rate", kDrop},
                                            {"output_dim", kDrop},
                                            {"normalize_samples", kDrop},
                                            {"language", kDrop}}));
  write(dir / "framework.onnx", with_metadata({{"framework", "nemo"}}));
  write(dir / "language.onnx", with_metadata({{"language", kDrop}}));
  write(dir / "rate.onnx", with_metadata({{"sample_rate", kDrop}}));
  // Only the declared size changes, while the network still gives 48 values. One file declares too
  // many and the next too few.
  write(dir / "bigdim.onnx", with_metadata({{"output_dim", "4096"}}));
  write(dir / "smalldim.onnx", with_metadata({{"output_dim", "8"}}));
  write(dir / "normalize.onnx", with_metadata({{"feature_normalize_type", "per-utterance"}}));
  // Metadata and shapes in order, but a node of no known operator: the
  // library itself refuses it.
  std::string unknown_op = model_bytes();
  // Both names have 10 letters, so the lengths stored around them in the protobuf stay right and
  // the file can still be parsed.
  unknown_op.replace(unknown_op.find("ReduceMean"), 10, "ReduceMeaX");
  write(dir / "unknown_op.onnx", unknown_op);
  // Opening a pipe that nobody writes to would wait forever, so the loader has to turn it down
  // without such a wait, or the test hangs.
  ASSERT_EQ(::mkfifo((dir / "fifo.onnx").c_str(), 0600), 0);
  std::filesystem::create_symlink(DAZO_VOICES_MODEL, dir / "link.onnx");
  // As a C string this path would end at the NUL and name another file. It is expected as a failed
  // load, not as a missing file.
  std::string with_nul = (dir / "a").string() + std::string(1, '\0') + "b";

  struct Case {
    std::filesystem::path path;
    std::optional<VoicesError::Kind> kind;  // none: loads
  };
  using K = VoicesError::Kind;
  // An empty path and a folder count as not found, while a file that exists but is no usable model
  // counts as failed. A link to the good model loads.
  const Case cases[] = {
      {dir / "missing.onnx", K::NotFound},
      {"", K::NotFound},
      {dir / "folder", K::NotFound},
      {dir / "empty.onnx", K::LoadFailed},
      {dir / "garbage.onnx", K::LoadFailed},
      {dir / "nometa.onnx", K::LoadFailed},
      {dir / "framework.onnx", K::LoadFailed},
      {dir / "language.onnx", K::LoadFailed},
      {dir / "rate.onnx", K::LoadFailed},
      {dir / "bigdim.onnx", K::LoadFailed},
      {dir / "smalldim.onnx", K::LoadFailed},
      {dir / "normalize.onnx", K::LoadFailed},
      {dir / "unknown_op.onnx", K::LoadFailed},
      {dir / "fifo.onnx", K::LoadFailed},
      {with_nul, K::LoadFailed},
      {dir / "link.onnx", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto e = new_voice_extractor(c.path, 1);
    if (!c.kind) {
      EXPECT_TRUE(e);
      continue;
    }
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), *c.kind) << e.error().reason();
  }

  auto missing = new_voice_extractor(dir / "missing.onnx", 1);
  // The text shown to the user carries only the kind of failure and the path; details stay in
  // reason().
  EXPECT_EQ(missing.error().text(),
            "модель голосов не найдена: " + (dir / "missing.onnx").string());
  EXPECT_EQ(new_voice_extractor("", 1).error().text(), "модель голосов не найдена: ");
  auto garbage = new_voice_extractor(dir / "garbage.onnx", 1);
  EXPECT_EQ(garbage.error().text(),
            "модель голосов не загрузилась: " + (dir / "garbage.onnx").string());

  auto good = new_voice_extractor(DAZO_VOICES_MODEL, 1);
  ASSERT_TRUE(good);
  // One second of a constant level is enough sound to give a full embedding.
  auto v = embed_voice(*good, Samples(16000, 1000));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 48u);
}

// A model that fails only while it runs: the failure is the embedding's
// error, and the same extractor and the good model go on working.
TEST(VoiceExtractor, AModelThatFailsWhileItRunsIsAnErrorOfTheEmbedding) {
  TempDir dir;
  write(dir / "fails.onnx", testing::model_failing_on_compute(DAZO_VOICES_MODEL));
  auto fails = new_voice_extractor(dir / "fails.onnx", 1);
  // The model must load without complaint, or the test would only repeat the load failures above.
  ASSERT_TRUE(fails) << fails.error().reason();
  // The second round shows that the extractor can be called again after a failed run and fails the
  // same way.
  for (int round = 0; round < 2; ++round) {
    auto v = embed_voice(*fails, Samples(16000, 1000));
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().find("Sub"), std::string::npos) << v.error();
  }
  auto good = new_voice_extractor(DAZO_VOICES_MODEL, 1);
  ASSERT_TRUE(good);
  EXPECT_TRUE(embed_voice(*good, Samples(16000, 1000)));
}

TEST(VoiceExtractor, EmbedsSpeechRepeatablyAndTooLittleAudioAsNothing) {
  TempDir dir;
  auto e = new_voice_extractor(DAZO_VOICES_MODEL, 4);
  ASSERT_TRUE(e);
  auto speech = testing::speech("espeak:en+m3", testing::sentences()[0], dir.path());
  ASSERT_TRUE(speech);
  auto a = embed_voice(*e, *speech);
  auto b = embed_voice(*e, *speech);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), 48u);
  // Compared exactly, without a tolerance, although the model runs on 4 threads: the same sound
  // must give the same numbers.
  EXPECT_EQ(*a, *b);
  for (float x : *a) EXPECT_TRUE(std::isfinite(x));
  // No samples at all is a success with an empty vector, so callers have to look at the size
  // before using it.
  auto none = embed_voice(*e, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(VoiceExtractor, ModelThreadsFollowTheMachineWithinLimits) {
  // The count is kept between 1 and 16. The 0 matters because the standard library may report 0
  // when the number of cores is unknown.
  const std::pair<unsigned, unsigned> cases[] = {{0, 1}, {1, 1}, {4, 4}, {16, 16}, {32, 16}};
  for (auto [asked, used] : cases) EXPECT_EQ(model_threads(asked), used) << asked;
}

}  // namespace
}  // namespace dazo
