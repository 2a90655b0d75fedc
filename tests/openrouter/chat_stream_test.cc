/*
 * Tests the chat call from its parts up to whole answers over HTTP. Request building, line
 * handling and the rules for a finished answer are first checked on fixed inputs. The StreamChat
 * tests then start a FakeOpenRouter, point a client at it and run stream_chat, which has two
 * outputs: events recorded by the RecordingApp while text arrives, and the result it returns.
 * Tests that act in the middle of a stream run the call on another thread, hold the server at a
 * gate or a hang, and wait for the first event before going on.
 */
#include "app/openrouter/chat_stream.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/openrouter/fake_openrouter.h"
#include "tests/openrouter/recording_app.h"

namespace dazo {
namespace {

using testing::FakeOpenRouter;
using testing::FakeReply;
using testing::RecordingApp;
using namespace std::chrono_literals;

constexpr std::string_view kKey = "sk-or-v1-chat-key-0000";
constexpr std::string_view kPath = "/api/v1/chat/completions";

// Gives equal values on each call, so a test can compare the body that was sent with
// chat_body(request()). The meeting id and heading are the ones pieces() expects on the events.
ChatRequest request() {
  return ChatRequest{"20250101-100000", "Конспект", "anthropic/claude-opus-5.5", "Ты помощник.",
                     "Сделай конспект."};
}

// The default timeout is long enough that a test which does not mean to run into it should end by
// other means; the timeout test passes a short one.
OpenRouterClient client_for(const FakeOpenRouter& fake,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  OpenRouterConfig c;
  c.base = fake.base_url();
  c.request_timeout = timeout;
  return new_openrouter_client(std::string(kKey), c);
}

// One stream line with its line feed, since a line counts only once it is ended. The content is
// quoted as JSON; a finish reason left out becomes the bare word null. For example delta("a",
// "stop") carries "content":"a" and "finish_reason":"stop".
std::string delta(std::string_view content, std::string_view finish = "") {
  std::string reason = finish.empty() ? "null" : json::quote(finish);
  return R"(data: {"choices":[{"delta":{"content":)" + json::quote(content) +
         R"(},"finish_reason":)" + reason + "}]}\n";
}

// The `text` of every "dazo://answer" event, in order.
std::vector<std::string> pieces(const RecordingApp& app) {
  std::vector<std::string> out;
  for (const auto& e : app.events()) {
    EXPECT_EQ(e.name, "dazo://answer");
    auto v = json::parse(e.payload);
    EXPECT_TRUE(v) << e.payload;
    // EXPECT_TRUE records a failure but goes on, so a payload that did not parse must be skipped
    // before v is dereferenced.
    if (!v) continue;
    EXPECT_EQ(v->find("meeting_id")->string, "20250101-100000");
    EXPECT_EQ(v->find("heading")->string, "Конспект");
    out.push_back(v->find("text")->string);
  }
  return out;
}

// Folds success and failure into one string, so the tables need a single expected column. The
// "answer:" prefix keeps an answer apart from an error with the same wording.
std::string outcome(const Result<ChatAnswer, OpenRouterError>& r) {
  return r ? "answer:" + r->content : r.error().display_text();
}

TEST(ChatBody, ExactBytes) {
  // Keys stand in alphabetical order at each level, content before role and max_tokens before
  // messages. The comparison is by bytes, so a changed order fails even where the JSON would mean
  // the same. The meeting id and heading are not part of the body.
  EXPECT_EQ(chat_body(request()),
            R"({"max_tokens":16000,"messages":[{"content":"Ты помощник.","role":"system"},)"
            R"({"content":"Сделай конспект.","role":"user"}],"model":"anthropic/claude-opus-5.5",)"
            R"("stream":true,"usage":{"include":true}})");
}

TEST(AnswerPiece, Serializes) {
  // The keys here are not sorted: meeting_id, heading and text keep this order.
  EXPECT_EQ(serialize_answer_piece({"id", "Задачи", "a\"b\n"}),
            R"({"meeting_id":"id","heading":"Задачи","text":"a\"b\n"})");
}

TEST(IsEventStream, ModeTest) {
  // Both the status and the type have to fit. 199 and 300 lie just outside the accepted range. The
  // type must stand as a word of its own in lower case, with a blank, tab or semicolon as its
  // border; a control or non-ASCII byte spoils the whole value, even when it comes after a blank.
  const struct {
    std::uint16_t status;
    std::optional<std::string> type;
    bool stream;
  } cases[] = {
      {200, "text/event-stream", true},      {200, "text/event-stream; charset=utf-8", true},
      {299, "x text/event-stream\tx", true}, {200, "TEXT/EVENT-STREAM", false},
      {200, "application/json", false},      {200, std::nullopt, false},
      {200, "text/event-stream\x7f", false}, {200, "text/event-stream \xd0\xb6", false},
      {401, "text/event-stream", false},     {199, "text/event-stream", false},
      {300, "text/event-stream", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_event_stream(c.status, c.type), c.stream);
}

TEST(HandleSseLine, Lines) {
  // The blank after "data:" is optional, and a line that is no usable data is passed over without
  // an error. An error code that is text, negative or a fraction is shown as 500, while a larger
  // whole number is reduced to 16 bits: 65537 - 65536 = 1. An error object whose message is not
  // text does not count as an error, so the choices beside it still give "w".
  const struct {
    std::string_view line;
    std::string piece;         // "" when none
    std::string error;         // display text, "" when none
    std::string finish_after;  // StreamState.finish_reason afterwards (starting from "prev")
  } cases[] = {
      {R"(data: {"choices":[{"delta":{"content":"При"}}]})", "При", "", "prev"},
      {R"(data:{"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})", "x", "", "stop"},
      {R"(data: {"choices":[{"delta":{"content":""},"finish_reason":"length"}]})", "", "",
       "length"},
      {R"(data: {"choices":[{"delta":{"content":"y"},"finish_reason":null}]})", "y", "", "prev"},
      {R"(data: {"choices":[{"delta":{"content":7}}]})", "", "", "prev"},
      {R"(data: {"choices":[]})", "", "", "prev"},
      {R"(data: {"choices":{"delta":{"content":"z"}}})", "", "", "prev"},
      {"data: [DONE]", "", "", "prev"},
      {"data:", "", "", "prev"},
      {"data: not json", "", "", "prev"},
      {": OPENROUTER PROCESSING", "", "", "prev"},
      {"event: message", "", "", "prev"},
      {"", "", "", "prev"},
      {"dat", "", "", "prev"},
      {R"(data: {"error":{"code":402,"message":"no credit"}})", "",
       "OpenRouter ответил 402: no credit", "prev"},
      {R"(data: {"error":{"code":"402","message":"m"}})", "", "OpenRouter ответил 500: m", "prev"},
      {R"(data: {"error":{"code":-1,"message":"m"}})", "", "OpenRouter ответил 500: m", "prev"},
      {R"(data: {"error":{"code":1.5,"message":"m"}})", "", "OpenRouter ответил 500: m", "prev"},
      {R"(data: {"error":{"code":65537,"message":"m"}})", "", "OpenRouter ответил 1: m", "prev"},
      {R"(data: {"error":{"message":5},"choices":[{"delta":{"content":"w"}}]})", "w", "", "prev"},
      {R"(data: {"usage":{"total_tokens":9},"choices":[{"delta":{}}]})", "", "", "prev"},
  };
  for (const auto& c : cases) {
    // Starting from non-empty values shows both appending and leaving alone: the piece "x" must
    // turn "old" into "oldx", and "prev" must survive a line that names no reason.
    StreamState state{"old", "prev"};
    SseOutcome r = handle_sse_line(state, c.line);
    if (!c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<OpenRouterError>(r)) << c.line;
      EXPECT_EQ(std::get<OpenRouterError>(r).display_text(), c.error);
    } else if (!c.piece.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.line;
      EXPECT_EQ(std::get<std::string>(r), c.piece);
      EXPECT_EQ(state.content, "old" + c.piece);
    } else {
      // No piece does not mean no effect: the line with empty content and "length" ends up here,
      // yet it changes the finish reason checked below.
      EXPECT_TRUE(std::holds_alternative<std::monostate>(r)) << c.line;
      EXPECT_EQ(state.content, "old") << c.line;
    }
    EXPECT_EQ(state.finish_reason, c.finish_after) << c.line;
  }
}

TEST(FinishAnswer, Rules) {
  // Two things make an answer: the reason "stop" and some text. Text that ended with "length" was
  // cut off, so it is given up for an error that names the reason.
  const struct {
    std::string_view reason, content, outcome;
  } cases[] = {
      {"", "text", "Модель не закончила ответ (пустой ответ) — попробуй ещё раз или другую модель"},
      {"stop", "text", "answer:text"},
      {"stop", "", "Модель не закончила ответ (stop) — попробуй ещё раз или другую модель"},
      {"length", "text", "Модель не закончила ответ (length) — попробуй ещё раз или другую модель"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(finish_answer(c.reason, std::string(c.content))), c.outcome);
  }
  // Trimming comes before the rules. Content of blanks alone is therefore empty and fails in spite
  // of "stop", while blanks around real text are just removed.
  EXPECT_EQ(outcome(finish_stream({"  \n", "stop"})),
            "Модель не закончила ответ (stop) — попробуй ещё раз или другую модель");
  EXPECT_EQ(outcome(finish_stream({" Привет \n", "stop"})), "answer:Привет");
}

TEST(ParseCompletion, WholeAnswers) {
  // An answer in a single JSON body follows the same rules as a stream, but its text is read from
  // message instead of delta. Without a finish_reason even the text "a" is refused, with the same
  // wording as for an empty list of choices.
  const struct {
    std::string_view answer, outcome;
  } cases[] = {
      {R"({"choices":[{"message":{"content":"  готово "},"finish_reason":"stop"}]})",
       "answer:готово"},
      {R"({"choices":[{"message":{"content":"   "},"finish_reason":"stop"}]})",
       "Модель не закончила ответ (stop) — попробуй ещё раз или другую модель"},
      {R"({"choices":[{"message":{"content":"a"}}]})",
       "Модель не закончила ответ (пустой ответ) — попробуй ещё раз или другую модель"},
      {R"({"choices":[]})",
       "Модель не закончила ответ (пустой ответ) — попробуй ещё раз или другую модель"},
      {R"({"choices":[{"message":{"content":null},"finish_reason":"length"}]})",
       "Модель не закончила ответ (length) — попробуй ещё раз или другую модель"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.answer);
    ASSERT_TRUE(v);
    EXPECT_EQ(outcome(parse_completion(*v)), c.outcome) << c.answer;
  }
}

// The pieces and the outcome are checked separately, because they can disagree: a stream that ends
// with "length" has already emitted "раз " and "два" when the call returns its error. Whoever
// shows the pieces must be ready for that.
struct StreamCase {
  const char* name;
  FakeReply reply;
  std::vector<std::string> pieces;
  std::string outcome;
};

TEST(StreamChat, OverTheWire) {
  const std::string privet = delta("При") + delta("вет", "stop") + "data: [DONE]\n";
  // A line ends at a line feed. Text after the last one is dropped, so a "stop" in it is lost, and
  // a lone carriage return leaves two events on one line that is not valid JSON. An error line
  // ends the stream, so "never" is not emitted. With status 401 the body is not treated as a
  // stream, whatever its type says.
  const StreamCase cases[] = {
      {"three lines", FakeReply::event_stream({privet}), {"При", "вет"}, "answer:Привет"},
      {"CR LF and no blank after the colon",
       FakeReply::event_stream({"data:{\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\n" +
                                delta("b", "stop") + ": keep-alive\r\n"}),
       {"a", "b"},
       "answer:ab"},
      {"last line without a line feed is dropped",
       FakeReply::event_stream(
           {delta("x") + R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})"}),
       {"x"},
       "Модель не закончила ответ (пустой ответ) — попробуй ещё раз или другую модель"},
      {"length",
       FakeReply::event_stream({delta("раз "), delta("два", "length")}),
       {"раз ", "два"},
       "Модель не закончила ответ (length) — попробуй ещё раз или другую модель"},
      {"error in the stream",
       FakeReply::event_stream({delta("a") +
                                R"(data: {"error":{"code":402,"message":"Insufficient credits"}})"
                                "\n" +
                                delta("never", "stop")}),
       {"a"},
       "OpenRouter ответил 402: Insufficient credits"},
      {"error code as text",
       FakeReply::event_stream({R"(data: {"error":{"code":"402","message":"m"}})"
                                "\n"}),
       {},
       "OpenRouter ответил 500: m"},
      {"carriage return alone ends no line",
       FakeReply::event_stream({R"(data: {"choices":[{"delta":{"content":"a"}}]})"
                                "\r" +
                                delta("b", "stop")}),
       {},
       "Модель не закончила ответ (пустой ответ) — попробуй ещё раз или другую модель"},
      {"401 event stream read whole",
       FakeReply::text(401, "text/event-stream", delta("a", "stop")),
       {},
       "OpenRouter не принял ключ — проверь его в настройках"},
      {"whole JSON answer: one event",
       FakeReply::json(
           200, R"({"choices":[{"message":{"content":"  Целиком. "},"finish_reason":"stop"}]})"),
       {"Целиком."},
       "answer:Целиком."},
      {"whole JSON answer that did not stop: nothing emitted",
       FakeReply::json(200,
                       R"({"choices":[{"message":{"content":"a"},"finish_reason":"length"}]})"),
       {},
       "Модель не закончила ответ (length) — попробуй ещё раз или другую модель"},
      {"500 whole body",
       FakeReply::json(500, R"({"error":{"message":"down"}})"),
       {},
       "OpenRouter ответил 500: down"},
      {"402 whole body", FakeReply::json(402, ""), {}, "На счёте OpenRouter не хватает средств"},
  };
  for (const auto& c : cases) {
    // A new server and recorder for each case keep the reply and the events of one case out of the
    // next.
    FakeOpenRouter fake;
    fake.on(std::string(kPath), c.reply);
    RecordingApp app;
    auto r = stream_chat(client_for(fake), app, request());
    EXPECT_EQ(outcome(r), c.outcome) << c.name;
    EXPECT_EQ(pieces(app), c.pieces) << c.name;
  }
}

TEST(StreamChat, CapitalisedEventStreamTypeIsReadWhole) {
  FakeOpenRouter fake;
  FakeReply reply = FakeReply::event_stream({delta("a", "stop")});
  // With this spelling the body is not taken for a stream but parsed as one JSON value, which a
  // line starting with "data:" is not. The error still carries status 200, because the exchange
  // itself succeeded.
  reply.content_type = "TEXT/EVENT-STREAM";
  fake.on(std::string(kPath), reply);
  RecordingApp app;
  auto r = stream_chat(client_for(fake), app, request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OpenRouterError::Kind::Http);
  EXPECT_EQ(r.error().status(), 200);
  EXPECT_TRUE(r.error().message().starts_with("ответ не JSON: "));
  EXPECT_TRUE(app.events().empty());
}

TEST(StreamChat, SendsTheExactRequest) {
  FakeOpenRouter fake;
  fake.on(std::string(kPath), FakeReply::event_stream({delta("a", "stop")}));
  RecordingApp app;
  ASSERT_TRUE(stream_chat(client_for(fake), app, request()));
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line(), "POST /api/v1/chat/completions HTTP/1.1");
  // The exact bytes are pinned by the ChatBody test; here it is enough that the same bytes go out.
  EXPECT_EQ(requests[0].body, chat_body(request()));
  EXPECT_EQ(*requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(*requests[0].header("Authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(*requests[0].header("X-Title"), "Zandrik Dazo");
  // A null pointer means the header was not sent. With Expect, HTTP lets a client hold its body
  // back until the server tells it to go on.
  EXPECT_EQ(requests[0].header("Expect"), nullptr);
}

// The result must not depend on where the transport cuts the body: split the
// stream before every byte, the inside of every Cyrillic character included.
TEST(StreamChat, SplitAtEveryByte) {
  const std::string text =
      delta("Пр") + ": comment\n" + delta("иве") + "\r\n" + delta("т!", "stop") + "data: [DONE]\n";
  // Running from 1 to size - 1 keeps both parts non-empty. The cuts also fall inside "data:",
  // inside the JSON and between the carriage return and line feed of the blank line.
  for (std::size_t at = 1; at < text.size(); ++at) {
    FakeOpenRouter fake;
    fake.on(std::string(kPath), FakeReply::event_stream(testing::split_at(text, at), 2ms));
    RecordingApp app;
    auto r = stream_chat(client_for(fake), app, request());
    // ASSERT stops at the first bad position, which the message names, instead of repeating the
    // failure for the positions after it.
    ASSERT_EQ(outcome(r), "answer:Привет!") << "split at " << at;
    ASSERT_EQ(pieces(app), (std::vector<std::string>{"Пр", "иве", "т!"})) << "split at " << at;
  }
}

TEST(StreamChat, OneByteAtATime) {
  const std::string text = delta("Жёлтый ") + delta("ёж", "stop");
  std::vector<std::string> bytes;
  // Makes a string of one byte from each char. A Cyrillic letter takes two bytes in UTF-8, so it
  // arrives in two chunks, and a decoder working chunk by chunk would damage it.
  for (char c : text) bytes.emplace_back(1, c);
  FakeOpenRouter fake;
  fake.on(std::string(kPath), FakeReply::event_stream(bytes, 1ms));
  RecordingApp app;
  EXPECT_EQ(outcome(stream_chat(client_for(fake), app, request())), "answer:Жёлтый ёж");
  EXPECT_EQ(pieces(app), (std::vector<std::string>{"Жёлтый ", "ёж"}));
}

TEST(StreamChat, InvalidBytesInALineBecomeReplacementCharacters) {
  FakeOpenRouter fake;
  // The byte FF cannot occur in UTF-8. It is replaced by U+FFFD, whose UTF-8 form is EF BF BD, and
  // the rest of the line, its finish reason included, still counts.
  fake.on(std::string(kPath),
          FakeReply::event_stream({"data: {\"choices\":[{\"delta\":{\"content\":\"a\xff\"},"
                                   "\"finish_reason\":\"stop\"}]}\n"}));
  RecordingApp app;
  EXPECT_EQ(outcome(stream_chat(client_for(fake), app, request())), "answer:a\xEF\xBF\xBD");
}

TEST(StreamChat, PieceIsEmittedBeforeTheRestArrives) {
  FakeOpenRouter fake;
  FakeReply reply = FakeReply::event_stream({delta("сразу"), delta(" потом", "stop")});
  // Chunks count from 0, so the first goes out at once and the second waits for open_gate. An
  // event seen before that shows that pieces are passed on as they come.
  reply.gate_before_chunk = 1;
  fake.on(std::string(kPath), reply);
  RecordingApp app;
  // The lambda holds references to fake and app. The future is declared after them and its
  // destructor waits for the call, so they outlive it even when an assertion leaves the test
  // early.
  auto call =
      std::async(std::launch::async, [&] { return stream_chat(client_for(fake), app, request()); });
  ASSERT_TRUE(app.wait_for_events(1, 20s));
  EXPECT_EQ(pieces(app), (std::vector<std::string>{"сразу"}));
  fake.open_gate();
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(outcome(call.get()), "answer:сразу потом");
}

TEST(StreamChat, BrokenStreamIsNetwork) {
  struct Case {
    const char* name;
    FakeReply reply;
  };
  FakeReply hang = FakeReply::event_stream({delta("a")});
  // After its one chunk the server falls silent with the connection open, so only the client's
  // timeout can end the call.
  hang.hang_after_chunks = true;
  const Case cases[] = {{"request timeout while streaming", hang}};
  for (const auto& c : cases) {
    FakeOpenRouter fake;
    fake.on(std::string(kPath), c.reply);
    RecordingApp app;
    // The 500 ms limit applies while the body is arriving too. The result is a network error and
    // not an unfinished answer, and the piece emitted before it stays emitted.
    auto r = stream_chat(client_for(fake, 500ms), app, request());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), OpenRouterError::Kind::Network) << c.name;
    EXPECT_EQ(pieces(app), std::vector<std::string>{"a"}) << c.name;
  }
}

TEST(StreamChat, ConnectionDroppedMidStreamIsNetwork) {
  // The server gives up on the stream without its final chunk.
  FakeOpenRouter fake;
  FakeReply reply = FakeReply::event_stream({delta("a")});
  reply.hang_after_chunks = true;
  fake.on(std::string(kPath), reply);
  RecordingApp app;
  auto call =
      std::async(std::launch::async, [&] { return stream_chat(client_for(fake), app, request()); });
  // Waiting for the first event puts the drop in the middle of the stream, after the head and one
  // piece have been handled. The client has its long default timeout here, so the end has to come
  // from the lost connection.
  ASSERT_TRUE(app.wait_for_events(1, 20s));
  fake.drop_hanging();
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OpenRouterError::Kind::Network);
}

TEST(StreamChat, CancelMidStreamStopsAtOnce) {
  FakeOpenRouter fake;
  FakeReply reply = FakeReply::event_stream({delta("первый"), delta("второй"), delta("", "stop")});
  // Holds back everything after the first piece, so the stop meets a call that is waiting for
  // data.
  reply.gate_before_chunk = 1;
  fake.on(std::string(kPath), reply);
  RecordingApp app;
  std::stop_source stop;
  auto call = std::async(std::launch::async, [&] {
    return stream_chat(client_for(fake), app, request(), stop.get_token());
  });
  ASSERT_TRUE(app.wait_for_events(1, 20s));
  stop.request_stop();
  // The server is still holding its next piece back: the call must end on
  // the stop alone, long before the request timeout.
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(call.get());
  // With the gate open the server can finish its answer. Waiting for that before the events are
  // read gives a piece wrongly emitted after the stop the chance to show up.
  fake.open_gate();
  ASSERT_TRUE(fake.wait_for_answers_done(1, 20s));
  EXPECT_EQ(pieces(app), std::vector<std::string>{"первый"});
}

TEST(StreamChat, CancelBeforeTheHead) {
  // Covers both sides of sending. Stopped early, the call must end without a request reaching the
  // server, hence the count 0; otherwise the server already has the request and leaves it without
  // an answer, hence the count 1.
  for (bool early : {true, false}) {
    FakeOpenRouter fake;
    fake.on(std::string(kPath), FakeReply::stall());
    RecordingApp app;
    std::stop_source stop;
    if (early) stop.request_stop();
    auto call = std::async(std::launch::async, [&] {
      return stream_chat(client_for(fake), app, request(), stop.get_token());
    });
    if (!early) {
      // Makes sure the request has arrived before the stop; without this wait the second round
      // could turn into the first and the count would depend on timing.
      ASSERT_TRUE(fake.wait_for_requests(1, 20s));
      stop.request_stop();
    }
    ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(call.get());
    EXPECT_TRUE(app.events().empty());
    EXPECT_EQ(fake.request_count(), early ? 0u : 1u);
  }
}

TEST(StreamChat, ErrorTextNeverHoldsTheKey) {
  FakeOpenRouter fake;
  // The server repeats the key inside its error message. The check searches for the key instead of
  // comparing the whole text, so it does not depend on what is shown in its place.
  fake.on(std::string(kPath),
          FakeReply::event_stream({R"(data: {"error":{"message":"key )" + std::string(kKey) +
                                   R"( is over its limit"}})"
                                   "\n"}));
  RecordingApp app;
  auto r = stream_chat(client_for(fake), app, request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display_text().find(kKey), std::string::npos);
}

}  // namespace
}  // namespace dazo
