/*
 * Checks how AppServerLineReader turns raw output bytes into messages, without starting a process.
 * A helper feeds the text in fixed-size pieces, gathers what the reader delivers and calls finish
 * only if no piece was refused. The tests compare whole message lists, so order, error texts and
 * the closing message all count.
 */
#include "quenfold/codex/app_server_lines.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace quenfold::codex;
using nlohmann::json;

struct Read {
    std::vector<AppServerMessage> messages;
    bool stopped = false; // a read was refused
};

// Feeds `output` in pieces of `piece` bytes, then ends it unless a piece was refused.
Read read_in_pieces(std::string_view output, std::size_t piece) {
    Read read;
    const AppServerLineReader::Deliver deliver = [&](AppServerMessage message) {
        read.messages.push_back(std::move(message));
    };
    AppServerLineReader reader;
    // substr shortens the last piece: 10 bytes in pieces of 4 go in as 4, 4 and 2. `piece` must
    // not be zero, or the loop would not advance.
    for (std::size_t at = 0; at < output.size(); at += piece) {
        if (!reader.feed(output.substr(at, piece), deliver)) {
            read.stopped = true;
            return read;
        }
    }
    reader.finish(deliver);
    return read;
}

} // namespace

TEST(AppServerLines, LinesComeOutTheSameHoweverTheOutputIsCut) {
    // A two-byte and a four-byte character may be cut between reads.
    const std::string output = "{\"id\":1,\"result\":\"caf\xC3\xA9\"}\n"
                               "not json\n"
                               "\n"
                               "{\"method\":\"note\",\"params\":\"\xF0\x9F\x98\x80\"}\r\n"
                               "{\"id\":2,\"result\":[]}";
    // Five lines give six messages. The empty line is an error rather than skipped, and the
    // unterminated last line still comes out before the disconnect text.
    const std::vector<AppServerMessage> expected = {
        json{{"id", 1}, {"result", "caf\xC3\xA9"}},
        std::string("invalid app-server JSON: parse error at line 1, column 2: syntax error while "
                    "parsing value - invalid literal; last read: 'no'"),
        std::string("invalid app-server JSON: parse error at line 2, column 1: syntax error while "
                    "parsing value - unexpected end of input; expected '[', '{', or a literal"),
        json{{"method", "note"}, {"params", "\xF0\x9F\x98\x80"}},
        json{{"id", 2}, {"result", json::array()}},
        std::string(k_app_server_disconnected),
    };
    for (std::size_t piece : {output.size(), std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
        SCOPED_TRACE(piece);
        const auto read = read_in_pieces(output, piece);
        EXPECT_FALSE(read.stopped);
        EXPECT_EQ(read.messages, expected);
    }
}

TEST(AppServerLines, OutputThatIsNotUtf8EndsTheReading) {
    struct Case {
        const char* name;
        std::string output;
        std::vector<AppServerMessage> messages;
        bool stopped;
    };
    // In the first case bytes 20 to 23 are the bad line with its newline, so feed refuses that
    // piece and id 2 is not delivered. In the second the lone lead byte could still be completed,
    // so only finish reports it.
    const std::vector<Case> cases = {
        {"a whole line",
         "{\"id\":1,\"result\":1}\n\"\xFF\"\n{\"id\":2,\"result\":2}\n",
         {json{{"id", 1}, {"result", 1}}, std::string(k_app_server_not_utf8)},
         true},
        {"the last line",
         "{\"id\":1,\"result\":1}\n\"\xC3",
         {json{{"id", 1}, {"result", 1}}, std::string(k_app_server_not_utf8)},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_in_pieces(c.output, 4);
        EXPECT_EQ(read.stopped, c.stopped);
        EXPECT_EQ(read.messages, c.messages);
    }
}
