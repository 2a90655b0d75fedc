/*
 * Checks the path from audio to recognized segments: building the request body, posting it, and
 * turning the reply into segments or an error text. Time conversion, reply parsing, body building
 * and base64 are called directly with fixed inputs. The other tests go over HTTP: a reply is
 * registered on a FakeOpenRouter, client_for aims a client at it, and the recognizer or
 * transcribe_wav runs against it. The fake has to stay alive until the call returns.
 */
#include "app/openrouter/recognizer.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/base64.h"
#include "tests/openrouter/fake_openrouter.h"

namespace dazo {
namespace {

using testing::FakeOpenRouter;
using testing::FakeReply;

// Two failure replies below spell this key out to see it masked, so the literals must change
// together.
constexpr std::string_view kKey = "sk-or-v1-recognizer-key";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A WAV file in the system's form: 44-byte header, 16 kHz mono 16-bit.
std::string wav_of(std::size_t samples) {
  auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
  };
  auto le16 = [](std::uint16_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
  };
  const auto data = static_cast<std::uint32_t>(samples * 2);
  // The RIFF size counts what follows its own 8 bytes, hence 36 + data: 16000 samples give 32000
  // data bytes, a size field of 32036 and a file of 32044. The pieces are std::string because
  // header fields contain zero bytes, which would end a C string.
  std::string w = "RIFF" + le32(36 + data) + "WAVEfmt " + le32(16) + le16(1) + le16(1) +
                  le32(16000) + le32(32000) + le16(2) + le16(16) + "data" + le32(data);
  // The cast wraps modulo 65536, so sample 1772 is 65564 - 65536 = 28.
  for (std::size_t i = 0; i < samples; ++i) w += le16(static_cast<std::uint16_t>(i * 37));
  return w;
}

OpenRouterClient client_for(const FakeOpenRouter& fake) {
  OpenRouterConfig c;
  c.base = fake.base_url();
  return new_openrouter_client(std::string(kKey), c);
}

// Invalid JSON is recorded as a test failure and yields an empty list; ASSERT_TRUE cannot be used
// in a function that returns a value.
std::vector<RecognizedSegment> parsed(std::string_view answer) {
  auto v = json::parse(answer);
  EXPECT_TRUE(v) << answer;
  return v ? parse_transcription(*v) : std::vector<RecognizedSegment>{};
}

// Fractions of a millisecond are dropped, so 0.0009 s gives 0. Negative and NaN inputs give 0, and
// anything from 2^64 ms up saturates, since converting such a double to an integer directly is
// undefined. 1e16 s is 1e19 ms, still below 2^64 (about 1.84e19), so it stays exact.
TEST(SecondsToMs, ClampsAndTruncates) {
  const struct {
    double seconds;
    std::uint64_t ms;
  } cases[] = {
      {0, 0},
      {-3, 0},
      {-0.0, 0},
      {1.2345, 1234},
      {2.5, 2500},
      {0.0009, 0},
      {1e300, kMax},
      {18446744073709551.616, kMax},  // exactly 2^64 ms
      {1e16, 10000000000000000000ull},
      {std::numeric_limits<double>::infinity(), kMax},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(seconds_to_ms(c.seconds), c.ms) << c.seconds;
}

// A segments array wins over the top-level text even when none of its entries is usable; the text
// is the fallback when segments is absent or not an array, and then gets times 0 and 0. A time
// that is missing or not a number becomes 0, and an end before its start is kept as it came. The
// two stock phrases in the table are dropped.
TEST(ParseTranscription, Segments) {
  using S = RecognizedSegment;
  const struct {
    std::string_view answer;
    std::vector<RecognizedSegment> segments;
  } cases[] = {
      {R"({"text":"  слово  "})", {S{"слово", 0, 0}}},
      {R"({"segments":[],"text":""})", {}},
      {R"({"segments":[{"start":1.2345,"end":2.5,"text":" привет "}]})", {S{"привет", 1234, 2500}}},
      {R"({"segments":[{"start":-3,"end":"2","text":"a"},{"start":1e300,"text":"b"}]})",
       {S{"a", 0, 0}, S{"b", kMax, 0}}},
      {R"({"segments":[{"start":5,"end":7,"text":""}],"text":"верхний текст"})", {}},
      {R"({"segments":[1,"x",null],"text":"верхний текст"})", {}},
      {R"({"segments":"nope","text":"верхний"})", {S{"верхний", 0, 0}}},
      {R"({"segments":[{"start":0,"end":1,"text":"Продолжение следует..."},{"start":1,"end":2,"text":"дело"}]})",
       {S{"дело", 1000, 2000}}},
      {R"({"segments":[{"start":3,"end":1,"text":"назад"}]})", {S{"назад", 3000, 1000}}},
      {R"({"text":"Спасибо за просмотр!"})", {}},
      {R"({"text":7})", {}},
      {R"([1,2])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.answer), c.segments) << c.answer;
}

// The comparison is byte for byte, so key order and the lack of spaces matter. Without a language
// the key is left out, not sent as null.
TEST(TranscriptionBody, ExactBytes) {
  const std::string wav = "RIFF1234";
  EXPECT_EQ(transcription_body(wav, "openai/whisper-large-v3", "ru"),
            R"({"input_audio":{"data":"UklGRjEyMzQ=","format":"wav"},"language":"ru",)"
            R"("model":"openai/whisper-large-v3","response_format":"verbose_json",)"
            R"("temperature":0,"timestamp_granularities":["segment"]})");
  EXPECT_EQ(
      transcription_body(wav, "m", std::nullopt),
      R"({"input_audio":{"data":"UklGRjEyMzQ=","format":"wav"},"model":"m",)"
      R"("response_format":"verbose_json","temperature":0,"timestamp_granularities":["segment"]})");
}

TEST(Base64, StandardAlphabetWithPadding) {
  // The lengths cover the three padding cases. Bytes FB FF split into the six-bit values 62, 63
  // and 60, which reach the '+' and '/' of the alphabet.
  const struct {
    std::string_view in, out;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.in), c.out);
  // 32044 leaves remainder 1 when divided by 3, hence two padding characters. The length would
  // also expose an encoder that wraps its lines.
  const std::string second = base64_encode(wav_of(16000));  // 44 + 32000 bytes
  EXPECT_TRUE(second.ends_with("==")) << second.substr(second.size() - 4);
  EXPECT_EQ(second.find('\n'), std::string::npos);
}

TEST(TranscribeWav, PostsTheExactBody) {
  FakeOpenRouter fake;
  fake.on("/api/v1/audio/transcriptions",
          FakeReply::json(200, R"({"segments":[{"start":0.5,"end":1.25,"text":" да "}]})"));
  // Two seconds of audio: large enough that a waiting "Expect: 100-continue" would show.
  const std::string wav = wav_of(32000);
  OpenRouterRecognizer recognizer(client_for(fake), "openai/whisper-large-v3", "ru");
  auto r = recognizer.recognize(wav, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::vector<RecognizedSegment>{{"да", 500, 1250}}));

  const auto requests = fake.requests();
  // One call makes one request; the check also guards the index below.
  ASSERT_EQ(requests.size(), 1u);
  const auto& q = requests[0];
  EXPECT_EQ(q.request_line(), "POST /api/v1/audio/transcriptions HTTP/1.1");
  EXPECT_EQ(q.body, transcription_body(wav, "openai/whisper-large-v3", "ru"));
  // The comparison above uses transcription_body on both sides, so this one ties the sent audio to
  // the WAV bytes separately.
  EXPECT_TRUE(q.body.starts_with(R"({"input_audio":{"data":")" + base64_encode(wav) + "\""));
  ASSERT_NE(q.header("Content-Type"), nullptr);
  EXPECT_EQ(*q.header("Content-Type"), "application/json");
  EXPECT_EQ(*q.header("Authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(*q.header("X-Title"), "Zandrik Dazo");
  EXPECT_EQ(q.header("Expect"), nullptr);
}

// 429 and 401 have fixed texts. Otherwise the number shown is a numeric error code if the body has
// one, else the HTTP status, followed by the error's message or, lacking one, the body itself. The
// last body is 304 characters with the key and 284 once masked, and must appear whole.
TEST(TranscribeWav, Failures) {
  const struct {
    FakeReply reply;
    std::string text;
  } cases[] = {
      {FakeReply::json(429, ""), "OpenRouter просит подождать: слишком много запросов"},
      {FakeReply::json(401, ""), "OpenRouter не принял ключ — проверь его в настройках"},
      {FakeReply::json(500, R"({"error":{"message":"no provider"}})"),
       "OpenRouter ответил 500: no provider"},
      // A 2xx that carries an error is a failure, not a silent chunk.
      {FakeReply::json(200, R"({"error":{"message":"Provider returned error","code":502}})"),
       "OpenRouter ответил 502: Provider returned error"},
      {FakeReply::json(200, R"({"error":{"message":"upstream","code":"x"}})"),
       "OpenRouter ответил 200: upstream"},
      {FakeReply::json(200, R"({"error":{"code":400}})"),
       R"(OpenRouter ответил 400: {"error":{"code":400}})"},
      {FakeReply::json(200, R"({"error":"quota"})"), "OpenRouter ответил 200: quota"},
      {FakeReply::json(200, R"({"error":{"message":"bad key sk-or-v1-recognizer-key"}})"),
       "OpenRouter ответил 200: bad key ***"},
      // The excerpt is cut after the key is masked.
      {FakeReply::json(200, R"({"error":{"code":400},"pad":")" + std::string(250, 'x') +
                                R"(sk-or-v1-recognizer-key"})"),
       R"(OpenRouter ответил 400: {"error":{"code":400},"pad":")" + std::string(250, 'x') +
           "***\"}"},
  };
  for (const auto& c : cases) {
    FakeOpenRouter fake;
    fake.on("/api/v1/audio/transcriptions", c.reply);
    OpenRouterRecognizer recognizer(client_for(fake), "m", std::nullopt);
    auto r = recognizer.recognize(wav_of(10), {});
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
}

// A reply with text or segments counts as a success whatever its error field holds. Even an empty
// text is enough: the "late" case succeeds with no segments.
TEST(TranscribeWav, AnErrorBesideTheTranscriptionIsNoFailure) {
  const struct {
    std::string body;
    std::vector<RecognizedSegment> segments;
  } cases[] = {
      {R"({"error":null,"text":"ок"})", {{"ок", 0, 0}}},
      {R"({"error":{},"text":"ok"})", {{"ok", 0, 0}}},
      {R"({"error":{"message":"partial"},"segments":[{"text":"раз","start":0,"end":1.5}]})",
       {{"раз", 0, 1500}}},
      {R"({"error":"late","text":""})", {}},
  };
  for (const auto& c : cases) {
    FakeOpenRouter fake;
    fake.on("/api/v1/audio/transcriptions", FakeReply::json(200, c.body));
    auto r = transcribe_wav(client_for(fake), "m", std::nullopt, wav_of(10));
    ASSERT_TRUE(r) << c.body << ": " << r.error().display_text();
    EXPECT_EQ(*r, c.segments) << c.body;
  }
}

TEST(TranscribeWav, ConcurrentRecognitionsShareOneRecognizer) {
  FakeOpenRouter fake;
  fake.on("/api/v1/audio/transcriptions", FakeReply::json(200, R"({"text":"раз"})"));
  OpenRouterRecognizer recognizer(client_for(fake), "m", std::nullopt);
  std::vector<std::thread> threads;
  // The workers just count successes in an atomic, and the main thread makes the assertion after
  // joining them: 4 threads times 3 calls is 12.
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      for (int j = 0; j < 3; ++j) ok += recognizer.recognize(wav_of(100 + i), {}).ok() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 12);
}

}  // namespace
}  // namespace dazo
