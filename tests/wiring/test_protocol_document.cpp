// docs/PROTOCOL.md against the real server: every `qorn` block of the document is
// replayed on a fresh server over loopback and every reply compared byte for byte,
// "$NAME" standing for a text that differs from run to run, $NAME for such a number.
#include <gtest/gtest.h>

#include <dirent.h>

#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

// One example of the document: the options its server starts with and the exchange to replay on
// it, in order.
struct Block {
    int firstLine = 0;              // of the document, for the messages
    std::vector<std::string> args;  // from "# qorn_server OPTIONS"
    // The line's number in the document and its text.
    std::vector<std::pair<int, std::string>> lines;
};

std::string document() { return qt::readFile(QORN_SOURCE_DIR "/docs/PROTOCOL.md"); }

// Walks the document with one bit of state, inside an example or not. Only a fence of exactly this
// text opens a block, so code blocks of other kinds are passed over. The options line is tested
// before the general case, as it would otherwise be replayed as part of the exchange.
std::vector<Block> exampleBlocks(const std::string& text) {
    std::vector<Block> blocks;
    std::istringstream in(text);
    bool inside = false;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (!inside && line == "```qorn") {
            inside = true;
            blocks.push_back(Block{number + 1, {}, {}});
        } else if (inside && line == "```") {
            inside = false;
        } else if (inside && line.rfind("# qorn_server", 0) == 0) {
            // The prefix is 13 characters long. The rest is split at white space only, so an
            // option's value cannot contain a space, quoted or not.
            std::istringstream words(line.substr(13));
            for (std::string word; words >> word;) blocks.back().args.push_back(word);
        } else if (inside) {
            blocks.back().lines.push_back({number, line});
        }
    }
    return blocks;
}

// Puts a backslash before each character that has a meaning in a pattern; $& stands for the
// matched character. So [1] becomes \[1\] and matches only itself.
std::string escapeRegex(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// Replays one block; every mismatch is a failure naming the document's line.
void replay(const Block& block) {
    // A failed ASSERT returns from this function only, so the rest of the block is dropped and the
    // caller goes on with the next one. The server is new for each block, which keeps rooms and
    // figures of one example out of another.
    qt::ServerOptions options;
    options.args = block.args;
    qt::Server server(options);
    // Keyed by the letters in front of > or <, which may be none when an example needs only one
    // connection. A connection is opened by the first line that names it.
    std::map<std::string, std::unique_ptr<qt::Client>> connections;
    std::map<std::string, bool> closed;
    // Shared by all connections of the block, so a code that one client received can be sent by
    // another.
    std::map<std::string, std::string> values;
    // A line such as a> {"t":"ping"} splits into the connection a, the direction > for sent or <
    // for received, and the text.
    static const std::regex shape(R"(^([a-z]*)([<>]) (.*)$)");
    // The quoted form comes first, so that the quotes are taken along with the name. Group 1 is
    // set for a text and group 2 for a number, and this tells the two apart below.
    static const std::regex placeholder(R"re("\$([A-Z]+)"|\$([A-Z]+))re");
    for (const auto& [number, line] : block.lines) {
        SCOPED_TRACE("docs/PROTOCOL.md:" + std::to_string(number));
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(line, parts, shape)) << line;
        const std::string name = parts[1], text = parts[3];
        auto& connection = connections[name];
        if (!connection) {
            connection = std::make_unique<qt::Client>(server.port);
            ASSERT_TRUE(connection->connected());
        }
        if (parts[2] == ">") {
            std::string sent;
            size_t from = 0;
            for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it) {
                std::string key = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
                // A value can only come from an earlier reply, so an example that uses a name too
                // early is itself wrong.
                ASSERT_TRUE(values.count(key)) << "$" << key << " is sent before it was received";
                sent += text.substr(from, size_t(it->position()) - from);
                // With CODE known as AB12, "$CODE" is sent as "AB12" with its quotes, while a
                // number goes out bare.
                sent += (*it)[1].matched ? "\"" + values[key] + "\"" : values[key];
                from = size_t(it->position() + it->length());
            }
            sent += text.substr(from);
            ASSERT_TRUE(connection->send(sent + "\n"));
            continue;
        }
        if (text == "(closed)") {
            EXPECT_TRUE(connection->closedWithin(5000)) << name << " was not closed";
            // Leaves this connection out of the check for silence at the end.
            closed[name] = true;
            continue;
        }
        // The expected line as a pattern: placeholders seen before are their values,
        // new ones are captured.
        std::string pattern;
        // The new placeholders of this line in the order of their groups: group i + 1 of the
        // pattern catches the value of captured[i]. The escaped text in between adds no groups, so
        // the two stay in step.
        std::vector<std::string> captured;
        size_t from = 0;
        for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it) {
            bool quoted = (*it)[1].matched;
            std::string key = quoted ? (*it)[1].str() : (*it)[2].str();
            pattern += escapeRegex(text.substr(from, size_t(it->position()) - from));
            if (values.count(key)) {
                // A value seen before must come back unchanged, so it is matched as plain text.
                pattern += escapeRegex(quoted ? "\"" + values[key] + "\"" : values[key]);
            } else {
                auto again = std::find(captured.begin(), captured.end(), key);
                if (again != captured.end()) {
                    pattern += '\\';
                    pattern += std::to_string(again - captured.begin() + 1);
                } else {
                    // A new text may hold anything but a quote or a backslash, which keeps the
                    // match inside one JSON string. A bare value is an integer, true or false; 2.5
                    // does not match.
                    pattern += quoted ? R"re("([^"\\]*)")re" : "(-?[0-9]+|true|false)";
                    captured.push_back(key);
                }
            }
            from = size_t(it->position() + it->length());
        }
        pattern += escapeRegex(text.substr(from));
        // A probe tries twice, 2.5 s apart, after its delay.
        std::optional<std::string> got = connection->line(12000);
        ASSERT_TRUE(got.has_value()) << name << " received nothing; expected " << text;
        std::smatch found;
        ASSERT_TRUE(std::regex_match(*got, found, std::regex(pattern))) << name << " expected\n  " << text
                                                                        << "\nbut received\n  " << *got;
        // Values are kept only once the whole line has matched.
        for (size_t i = 0; i < captured.size(); ++i) values[captured[i]] = found[i + 1].str();
    }
    // Nothing more than the document shows.
    for (auto& [name, connection] : connections) {
        if (closed[name]) continue;
        EXPECT_TRUE(connection->quietFor(150)) << name << " received more: " << connection->line(10).value_or("");
    }
    // Each example must also leave a server that stops in order, with status 0.
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace

TEST(ProtocolDocument, EveryExampleExchangeHappensAsWritten) {
    std::vector<Block> blocks = exampleBlocks(document());
    // Without a lower bound, a changed fence in the document would leave no blocks and the test
    // would pass on nothing.
    ASSERT_GE(blocks.size(), 12u);
    for (const Block& block : blocks) {
        SCOPED_TRACE("the block at docs/PROTOCOL.md:" + std::to_string(block.firstLine));
        replay(block);
    }
}

// Every message and every error code has an example that runs.
TEST(ProtocolDocument, TheExamplesCoverEveryMessageAndCode) {
    // Only lines inside examples count, since the test above replays these; a mention in the
    // document's prose does not help.
    std::string replayed;
    for (const Block& block : exampleBlocks(document()))
        for (const auto& line : block.lines) replayed += line.second + "\n";
    for (const char* message : {"hello", "welcome", "ping", "pong", "list", "rooms", "create", "join", "joined",
                                "room", "leave", "closed", "lock", "away", "reach", "relay", "pipe", "piped",
                                "logbegin", "logready", "logchunk", "logend", "logsaved", "error"})
        EXPECT_NE(replayed.find(std::string("\"t\":\"") + message + "\""), std::string::npos) << message;
    // Two of these include placeholder names, so renaming $PIPE or $UPLOAD in the document means
    // changing them here too.
    for (const char* key : {"\"ptok\":", "\"tok\":", "\"id\":$PIPE", "\"files\":", "\"desc\":", "\"info\":", "\"d\":",
                            "\"id\":\"$UPLOAD\"", "\"hsteam\":", "\"hreach\":", "\"event\":\"leave\"",
                            "\"event\":\"lock\"", "\"event\":\"away\""})
        EXPECT_NE(replayed.find(key), std::string::npos) << key;
    for (const char* code : {"password", "relay_full", "pipe", "full", "size", "limit"})
        EXPECT_NE(replayed.find(std::string("\"code\":\"") + code + "\""), std::string::npos) << code;
}

// Every error text the server's sources send is in the document.
TEST(ProtocolDocument, NamesEveryErrorTheServerSends) {
    const std::string text = document();
    // Finds three spellings in the sources: the text given to sendError after a first argument
    // without a comma, the msg of an error object written out, and a constant whose name ends in
    // _TEXT. An error written in another form is not seen by this test.
    static const std::regex sent(R"re((?:sendError\([^,]+, |"t", "error"\}, \{"msg", |constexpr const char\* [A-Z_]+_TEXT = )"([^"]+)")re");
    int seen = 0;
    for (const char* folder : {"server", "rooms", "connectivity", "uploads", "operator", "wiring"}) {
        std::string path = std::string(QORN_SOURCE_DIR) + "/" + folder;
        for (const std::string& file : qt::listDir(path)) {
            // The length is checked first, because size() - 4 would wrap around on a shorter name
            // and substr would throw.
            if (file.size() < 4 || (file.substr(file.size() - 4) != ".cpp" && file.substr(file.size() - 2) != ".h"))
                continue;
            std::string source = qt::readFile(path + "/" + file);
            // The count goes up in the loop header, so the text skipped below is counted too.
            for (std::sregex_iterator it(source.begin(), source.end(), sent), end; it != end; ++it, ++seen) {
                std::string msg = (*it)[1];
                if (msg == "not kept: no --bans-file") continue;  // an admin reply's words, not the wire's
                EXPECT_NE(text.find("\"" + msg + "\""), std::string::npos) << folder << "/" << file << ": " << msg;
            }
        }
    }
    EXPECT_GE(seen, 36);  // each text is written once, most as a named constant: the pattern still finds them
}
