// Log uploads over real connections to the server binary: the validation order, the
// chunk rules, the stored folder byte for byte, the store limits and write failures.
#include <gtest/gtest.h>
#include <unistd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

using qt::json;

std::string error(const char* msg, const char* code = nullptr) {
    json e = {{"t", "error"}, {"msg", msg}};
    if (code) e["code"] = code;
    return e.dump();
}

const std::string READY = R"({"t":"logready"})";
const std::string PONG = R"({"t":"pong"})";
const std::string FULL = error("the server cannot store logs right now", "full");

json fileList(std::vector<std::pair<std::string, int64_t>> files) {
    json list = json::array();
    for (auto& [name, size] : files) list.push_back({{"name", name}, {"size", size}});
    return list;
}

json beginMessage(std::vector<std::pair<std::string, int64_t>> files) {
    return {{"t", "logbegin"}, {"files", fileList(std::move(files))}};
}

std::string patterned(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    return bytes;
}

struct Peer {
    explicit Peer(qt::Server& server, const std::string& name = "Ann", const char* source = nullptr)
        : client(server.port, source) {
        client.hello(name);
    }
    std::string send(const json& message) {
        client.sendLine(message);
        return client.line().value_or("<nothing>");
    }
    void chunk(std::string_view bytes) { client.sendLine({{"t", "logchunk"}, {"d", qt::base64Encode(bytes)}}); }
    void rawChunk(const json& d) { client.sendLine({{"t", "logchunk"}, {"d", d}}); }
    // Sends the bytes in chunks of at most `piece`.
    void chunks(std::string_view bytes, size_t piece = 2600) {
        for (size_t at = 0; at < bytes.size(); at += piece) chunk(bytes.substr(at, piece));
    }
    // Successful chunks get no reply: a ping shows that nothing went wrong before it
    // and that everything before it is done.
    std::string sync() { return send({{"t", "ping"}}); }
    // The lines that come before the pong of one ping.
    std::vector<std::string> linesBeforePong() {
        client.sendLine({{"t", "ping"}});
        std::vector<std::string> lines;
        for (int i = 0; i < 1000; ++i) {
            std::optional<std::string> line = client.line();
            if (!line || *line == PONG) break;
            lines.push_back(*line);
        }
        return lines;
    }
    qt::Client client;
};

std::string localText(time_t when, const char* format) {
    tm parts{};
    localtime_r(&when, &parts);
    char text[64];
    snprintf(text, sizeof text, format, parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
             parts.tm_min, parts.tm_sec);
    return text;
}

std::string localStamp(time_t when) { return localText(when, "%04d%02d%02d-%02d%02d%02d"); }

// Whether `text` is `make(t)` for a second t from `first` to `last`.
template <class Make>
bool madeWithin(const std::string& text, time_t first, time_t last, Make make) {
    for (time_t t = first; t <= last; ++t) {
        if (text == make(t)) return true;
    }
    return false;
}

void makeFolders(const std::string& root, int count, const std::string& prefix) {
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(mkdir((root + "/" + prefix + std::to_string(i)).c_str(), 0750), 0);
    }
}

}  // namespace

TEST(UploadWire, LogbeginValidationInTableOrder) {
    qt::Server server;
    Peer peer(server);
    const std::string files14 = "an upload carries 1 to 4 files";
    const std::string list = "bad file list";
    const std::string entry = "bad file entry";
    json five = fileList({{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}});
    five[0] = 7;  // five entries are refused before any entry is looked at
    struct Case {
        json files;  // null: no "files" at all
        std::string reply;
    };
    const std::vector<Case> cases = {
        {nullptr, error(files14.c_str())},
        {json::object(), error(files14.c_str())},
        {"a.log", error(files14.c_str())},
        {json::array(), error(files14.c_str())},
        {five, error(files14.c_str())},
        {json::array({7}), error(list.c_str())},
        {json::array({{{"name", "a"}, {"size", 10}}, "b"}), error(list.c_str())},
        {json::array({{{"name", "a"}, {"size", 0}}, "b"}), error("a file is empty or over 16 MB", "size")},
        {json::array({{{"name", ""}, {"size", 0}}}), error(entry.c_str())},
        {json::array({{{"name", "a"}}}), error(entry.c_str())},
        {json::array({{{"size", 10}}}), error(entry.c_str())},
        {json::array({{{"name", 5}, {"size", 10}}}), error(entry.c_str())},
        {json::array({{{"name", "a"}, {"size", 100.0}}}), error(entry.c_str())},
        {json::array({{{"name", "a"}, {"size", "100"}}}), error(entry.c_str())},
        {json::array({{{"name", "a"}, {"size", 1e3}}}), error(entry.c_str())},
        {fileList({{"a", 0}}), error("a file is empty or over 16 MB", "size")},
        {fileList({{"a", -1}}), error("a file is empty or over 16 MB", "size")},
        {fileList({{"a", 16777217}}), error("a file is empty or over 16 MB", "size")},
        {json::array({{{"name", "a"}, {"size", 18446744073709551615ull}}}), error("a file is empty or over 16 MB", "size")},
        {fileList({{"a", 16777216}, {"b", 16777216}, {"c", 16777216}, {"d", 16777216}}),
         error("the upload is over 32 MB", "size")},
        {fileList({{"a", 16777216}, {"b", 16777216}, {"c", 1}}), error("the upload is over 32 MB", "size")},
        {json::array({{{"name", "a"}, {"size", 16777216}}, {{"name", "b"}, {"size", 16777216}}, 5}),
         error(list.c_str())},
    };
    for (const Case& c : cases) {
        json message = {{"t", "logbegin"}, {"desc", "x"}};
        if (!c.files.is_null()) message["files"] = c.files;
        EXPECT_EQ(peer.send(message), c.reply) << message.dump();
    }
    EXPECT_TRUE(qt::listDir(server.logDir).empty());
    EXPECT_EQ(server.countConsole("upload from"), 0u);

    // The limits themselves are inclusive, and refused requests did not count.
    EXPECT_EQ(peer.send(beginMessage({{"a", 16777216}, {"b", 16777216}})), READY);
    EXPECT_EQ(peer.send(beginMessage({{"a", 1}})), error("an upload is already in progress"));
    EXPECT_EQ(peer.send({{"t", "logend"}}), error("the upload is incomplete"));
    EXPECT_EQ(peer.send(beginMessage({{"a", 16777216}})), READY);
    EXPECT_EQ(peer.send({{"t", "logend"}}), error("the upload is incomplete"));
    EXPECT_EQ(peer.sync(), PONG);
    EXPECT_TRUE(qt::listDir(server.logDir).empty());
    EXPECT_TRUE(server.waitConsole("upload from 'Ann' (127.0.0.1): 2 file(s), 33554432 bytes -> "));
}

TEST(UploadWire, CompleteTwoFileUploadOnDisk) {
    qt::Server server;
    Peer peer(server, "Ann");
    std::string first = patterned(3000, 1);
    std::string second = patterned(8000, 2);
    json begin = beginMessage({{"game.log", 3000}, {"mod log.txt", 8000}});
    begin["info"] = "mod 0.9";
    begin["desc"] = "crashed at load";
    time_t before = time(nullptr);
    ASSERT_EQ(peer.send(begin), READY);
    EXPECT_EQ(peer.send(begin), error("an upload is already in progress"));  // running one untouched
    peer.chunks(first.substr(0, 2600));
    peer.chunk(first.substr(2600));  // 2600 + 400 completes the file, the next one opens
    ASSERT_EQ(peer.sync(), PONG);
    // Until it is complete the upload lives in a hidden working folder, its files
    // under hidden names no one can guess.
    std::vector<std::string> working = qt::listDir(server.logDir);
    ASSERT_EQ(working.size(), 1u);
    ASSERT_EQ(working[0].rfind(".incoming-", 0), 0u) << working[0];
    std::vector<std::string> temps = qt::listDir(server.logDir + "/" + working[0]);
    ASSERT_EQ(temps.size(), 2u);
    EXPECT_EQ(temps[0].substr(0, 13), ".f0_game.log.");
    EXPECT_EQ(temps[0].size(), 13u + 16u);
    EXPECT_EQ(temps[1].substr(0, 16), ".f1_mod_log.txt.");
    EXPECT_EQ(temps[1].size(), 16u + 16u);
    peer.chunks(second, 1000);
    std::string saved = peer.send({{"t", "logend"}});
    time_t after = time(nullptr);
    std::vector<std::string> folders = qt::listDir(server.logDir);
    ASSERT_EQ(folders, std::vector<std::string>{working[0].substr(10)});
    const std::string folder = server.logDir + "/" + folders[0];

    EXPECT_EQ(saved, json({{"t", "logsaved"}, {"id", folders[0]}}).dump());
    EXPECT_TRUE(madeWithin(folders[0], before, after, [](time_t t) { return localStamp(t) + "_Ann_127.0.0.1"; }))
        << folders[0];
    EXPECT_EQ(qt::listDir(folder), (std::vector<std::string>{"f0_game.log", "f1_mod_log.txt", "info.txt"}));
    EXPECT_EQ(qt::readFile(folder + "/f0_game.log"), first);
    EXPECT_EQ(qt::readFile(folder + "/f1_mod_log.txt"), second);
    std::string info = qt::readFile(folder + "/info.txt");
    EXPECT_TRUE(madeWithin(info, before, after, [](time_t t) {
        return localText(t, "received : %04d-%02d-%02d %02d:%02d:%02d (server local time)\n") +
               "player   : Ann\n"
               "address  : 127.0.0.1\n"
               "info     : mod 0.9\n"
               "file     : f0_game.log (3000 bytes)\n"
               "file     : f1_mod_log.txt (8000 bytes)\n"
               "\n"
               "the player's description:\n"
               "crashed at load\n";
    })) << info;

    EXPECT_TRUE(server.waitConsole("upload from 'Ann' (127.0.0.1): 2 file(s), 11000 bytes -> " + folders[0]));
    EXPECT_TRUE(server.waitConsole("upload from 'Ann' (127.0.0.1) saved: " + folders[0] + " (11000 bytes)"));
    EXPECT_EQ(peer.send({{"t", "logend"}}), error("no upload in progress"));
    EXPECT_EQ(peer.send({{"t", "logchunk"}, {"d", "QUJD"}}), error("no upload in progress"));
    EXPECT_EQ(server.countConsole("abandoned"), 0u);
}

TEST(UploadWire, Base64OverTheWire) {
    qt::Server server;
    Peer peer(server);
    struct Good {
        const char* d;
        std::string bytes;
    };
    // An address saves 3 uploads an hour: a second one sends some of them.
    Peer other(server, "Bob", "127.0.0.2");
    for (const Good& good : {Good{"QUJD", "ABC"}, Good{"QUI=", "AB"}, Good{"QQ==", "A"}}) {
        Peer& sender = good.bytes.size() == 1 ? other : peer;
        ASSERT_EQ(sender.send(beginMessage({{"a.log", int64_t(good.bytes.size())}})), READY);
        sender.rawChunk(good.d);
        std::string saved = sender.send({{"t", "logend"}});
        ASSERT_EQ(saved.rfind(R"({"id":")", 0), 0u) << saved;
        std::string id = json::parse(saved)["id"];
        EXPECT_EQ(qt::readFile(server.logDir + "/" + id + "/f0_a.log"), good.bytes) << good.d;
        qt::removeTree(server.logDir + "/" + id);
    }
    // 2600 decoded bytes fit in one chunk.
    std::string big = patterned(2600, 3);
    ASSERT_EQ(other.send(beginMessage({{"a.log", 2600}})), READY);
    other.chunk(big);
    std::string saved = other.send({{"t", "logend"}});
    ASSERT_EQ(saved.rfind(R"({"id":")", 0), 0u) << saved;
    std::string id = json::parse(saved)["id"];
    EXPECT_EQ(qt::readFile(server.logDir + "/" + id + "/f0_a.log"), big);
    qt::removeTree(server.logDir + "/" + id);

    const json bad[] = {"QUJ", "QU D", "QUJD\n", "QU=D", "QQ==QUJD", qt::base64Encode(patterned(2601, 4)), 42};
    for (const json& d : bad) {
        ASSERT_EQ(peer.send(beginMessage({{"a.log", 3000}})), READY);
        peer.rawChunk(d);
        EXPECT_EQ(peer.client.line().value_or(""), error("bad log chunk")) << d.dump();
        EXPECT_EQ(peer.sync(), PONG);
        EXPECT_TRUE(qt::listDir(server.logDir).empty()) << d.dump();
    }
    EXPECT_TRUE(server.waitConsole("upload from 'Ann' (127.0.0.1) abandoned: bad chunk -- partial files deleted"));
    EXPECT_EQ(server.countConsole("abandoned: bad chunk"), std::size(bad));
}

TEST(UploadWire, ChunkErrorsLeaveNoFolder) {
    qt::Server server;
    Peer peer(server);
    std::string bytes = patterned(3000, 5);
    struct Case {
        std::vector<std::string> chunks;  // sent after logready
        std::string reply;                // the first line that follows
        const char* reason;
    };
    const std::vector<Case> cases = {
        {{bytes.substr(0, 2600), bytes.substr(0, 2600)}, error("a chunk runs past the end of its file"),
         "chunk past the end of its file"},
        {{bytes.substr(0, 2600), bytes.substr(2600), "Z", "Z"},
         error("more data than declared"), "extra data"},
        {{bytes.substr(0, 2600), bytes.substr(2600, 399)}, error("the upload is incomplete"), "ended early"},
        {{}, error("the upload is incomplete"), "ended early"},
    };
    for (const Case& c : cases) {
        // Two files: the second is open once the first is complete.
        ASSERT_EQ(peer.send(beginMessage({{"one.log", 3000}, {"two.log", 1}})), READY);
        for (const std::string& piece : c.chunks) peer.chunk(piece);
        peer.client.sendLine({{"t", "logend"}});
        EXPECT_EQ(peer.client.line().value_or(""), c.reply) << c.reason;
        // After a chunk error the upload is gone, so the logend finds none.
        for (const std::string& line : peer.linesBeforePong()) EXPECT_EQ(line, error("no upload in progress"));
        EXPECT_TRUE(qt::listDir(server.logDir).empty()) << c.reason;
        EXPECT_TRUE(server.waitConsole(std::string("upload from 'Ann' (127.0.0.1) abandoned: ") + c.reason +
                                       " -- partial files deleted"));
    }
    // Each error ended the upload: the logend that followed the chunk errors found none.
    EXPECT_EQ(server.countConsole("  !! no upload in progress"), 2u);
}

TEST(UploadWire, DisconnectAndShutdownLeaveNothing) {
    qt::Server server;
    {
        Peer peer(server, "Bob");
        ASSERT_EQ(peer.send(beginMessage({{"a.log", 5000}})), READY);
        peer.chunk(patterned(2600, 6));
        ASSERT_EQ(peer.sync(), PONG);
        ASSERT_EQ(qt::listDir(server.logDir).size(), 1u);
    }
    EXPECT_TRUE(server.waitConsole("upload from 'Bob' (127.0.0.1) abandoned: the peer disconnected -- partial files deleted"));
    EXPECT_TRUE(server.waitConsole("peer 'Bob' (127.0.0.1) disconnected"));
    EXPECT_TRUE(qt::listDir(server.logDir).empty());

    Peer peer(server, "Cat");
    ASSERT_EQ(peer.send(beginMessage({{"a.log", 1}})), READY);
    peer.chunk("A");  // complete but never ended
    ASSERT_EQ(peer.sync(), PONG);
    ASSERT_EQ(qt::listDir(server.logDir).size(), 1u);
    EXPECT_EQ(server.stop(SIGTERM), 0);
    EXPECT_EQ(server.countConsole("upload from 'Cat' (127.0.0.1) abandoned: the peer disconnected"), 1u);
    EXPECT_TRUE(qt::listDir(server.logDir).empty());
}

TEST(UploadWire, TakenFolderNameGetsSuffix) {
    for (bool plainFile : {false, true}) {
        SCOPED_TRACE(plainFile ? "taken by a plain file" : "taken by a folder");
        std::string root = qt::makeTempDir();
        // Whatever second the upload begins in, its plain name is already taken.
        time_t now = time(nullptr);
        const time_t before = now;
        for (time_t t = now - 1; t <= now + 10; ++t) {
            std::string path = root + "/" + localStamp(t) + "_Zo___127.0.0.1";
            if (plainFile) {
                FILE* file = fopen(path.c_str(), "wb");
                ASSERT_NE(file, nullptr);
                fclose(file);
            } else {
                ASSERT_EQ(mkdir(path.c_str(), 0750), 0);
            }
        }
        qt::ServerOptions options;
        options.logDir = root;
        {
            qt::Server server(options);
            Peer peer(server, "Zo\xc3\xab");
            ASSERT_EQ(peer.send(beginMessage({{"a.log", 3}})), READY);
            peer.chunk("abc");
            std::string saved = peer.send({{"t", "logend"}});
            ASSERT_EQ(saved.rfind(R"({"id":")", 0), 0u) << saved;
            std::string id = json::parse(saved)["id"];
            EXPECT_TRUE(madeWithin(id, before, time(nullptr),
                                   [](time_t t) { return localStamp(t) + "_Zo___127.0.0.1_2"; }))
                << id;
            EXPECT_EQ(qt::readFile(root + "/" + id + "/f0_a.log"), "abc");
            if (!plainFile) {
                EXPECT_EQ(qt::listDir(root + "/" + id.substr(0, id.size() - 2)), std::vector<std::string>{});
            }
        }
        qt::removeTree(root);
    }
}

TEST(UploadWire, ThirteenthUploadOfTheHourIsRefused) {
    qt::Server server;
    Peer peer(server);
    for (int k = 0; k < 12; ++k) {
        ASSERT_EQ(peer.send(beginMessage({{"a.log", 10}})), READY) << k;
        ASSERT_EQ(peer.send({{"t", "logend"}}), error("the upload is incomplete"));
    }
    const std::string limit = error("too many uploads from this address -- try again later", "limit");
    EXPECT_EQ(peer.send(beginMessage({{"a.log", 10}})), limit);
    EXPECT_EQ(peer.send({{"t", "logbegin"}, {"files", 3}}), limit);  // before the file list
    // The address counts, not the connection.
    Peer other(server, "Bob");
    EXPECT_EQ(other.send(beginMessage({{"a.log", 10}})), limit);
    EXPECT_EQ(peer.sync(), PONG);
    EXPECT_TRUE(qt::listDir(server.logDir).empty());
    EXPECT_EQ(server.countConsole("abandoned: ended early"), 12u);
}

TEST(UploadWire, FullStoreIsRefusedFirst) {
    std::string root = qt::makeTempDir();
    makeFolders(root, 2999, "20240101-000000_p_127.0.0.1_");
    ASSERT_EQ(mkdir((root + "/stray").c_str(), 0750), 0);
    FILE* note = fopen((root + "/notes.txt").c_str(), "wb");  // plain files do not count
    fclose(note);
    qt::ServerOptions options;
    options.logDir = root;
    {
        qt::Server server(options);
        EXPECT_TRUE(server.waitConsole("game logs from players are stored in " + root +
                                       " (3000 already there, 0 bytes of at most 2048 MB)"));
        Peer peer(server);
        const std::string full = error("the server's log storage is full", "full");
        EXPECT_EQ(peer.send(beginMessage({{"a.log", 10}})), full);
        EXPECT_EQ(peer.send({{"t", "logbegin"}}), full);  // before the file list
        EXPECT_EQ(qt::listDir(root).size(), 3001u);
    }
    qt::removeTree(root);
}

TEST(UploadWire, SavedUploadFillsTheStore) {
    std::string root = qt::makeTempDir();
    makeFolders(root, 2999, "old_");
    qt::ServerOptions options;
    options.logDir = root;
    {
        qt::Server server(options);
        EXPECT_TRUE(server.waitConsole("(2999 already there, 0 bytes of at most 2048 MB)"));
        const std::string full = error("the server's log storage is full", "full");
        Peer peer(server);
        ASSERT_EQ(peer.send(beginMessage({{"a.log", 1}})), READY);
        Peer second(server, "Bob");  // the upload in progress holds the last place
        EXPECT_EQ(second.send(beginMessage({{"b.log", 1}})), full);
        peer.chunk("A");
        ASSERT_EQ(peer.send({{"t", "logend"}}).rfind(R"({"id":")", 0), 0u);
        EXPECT_EQ(peer.send(beginMessage({{"a.log", 1}})), full);
        EXPECT_EQ(second.send(beginMessage({{"b.log", 1}})), full);
        EXPECT_EQ(qt::listDir(root).size(), 3000u);
    }
    qt::removeTree(root);
}

TEST(UploadWire, WriteFailureIsNeverReportedAsSaved) {
    // Under a file-size limit with SIGXFSZ ignored, writes past the limit fail with an
    // error instead of killing the process, as a full disk or a quota would.
    constexpr rlim_t LIMIT = 1000;
    qt::ServerOptions options;
    options.beforeExec = [] {
        rlimit limit{LIMIT, LIMIT};
        setrlimit(RLIMIT_FSIZE, &limit);
        signal(SIGXFSZ, SIG_IGN);
    };
    qt::Server server(options);
    Peer peer(server);
    struct Case {
        size_t size;
        size_t piece;
    };
    // 2000 bytes in one chunk stay in the stream's buffer until the file is closed;
    // 20000 bytes overflow it while chunks are still coming.
    for (const Case& c : {Case{2000, 2600}, Case{20000, 2600}, Case{2 * LIMIT, 100}}) {
        ASSERT_EQ(peer.send(beginMessage({{"a.log", int64_t(c.size)}})), READY);
        std::string bytes = patterned(c.size, 7);
        for (size_t at = 0; at < bytes.size(); at += c.piece) peer.chunk(bytes.substr(at, c.piece));
        peer.client.sendLine({{"t", "logend"}});
        EXPECT_EQ(peer.client.line().value_or(""), FULL) << c.size;
        // Whatever was still in flight finds no upload; nothing is ever saved.
        for (const std::string& line : peer.linesBeforePong()) EXPECT_EQ(line, error("no upload in progress"));
        EXPECT_TRUE(qt::listDir(server.logDir).empty()) << c.size;
    }
    EXPECT_EQ(server.countConsole("abandoned: write failed -- partial files deleted"), 3u);
    EXPECT_EQ(server.countConsole("saved"), 0u);

    // Below the limit the same server stores uploads as usual.
    std::string small = patterned(700, 8);
    ASSERT_EQ(peer.send(beginMessage({{"a.log", 700}})), READY);
    peer.chunk(small);
    std::string saved = peer.send({{"t", "logend"}});
    ASSERT_EQ(saved.rfind(R"({"id":")", 0), 0u) << saved;
    std::string id = json::parse(saved)["id"];
    EXPECT_EQ(qt::readFile(server.logDir + "/" + id + "/f0_a.log"), small);
    EXPECT_EQ(qt::listDir(server.logDir + "/" + id), (std::vector<std::string>{"f0_a.log", "info.txt"}));

    // A description too long for the limit costs only "info.txt", never a cut-short one.
    json begin = beginMessage({{"b.log", 700}});
    begin["desc"] = std::string(1500, 'd');
    ASSERT_EQ(peer.send(begin), READY);
    peer.chunk(small);
    saved = peer.send({{"t", "logend"}});
    ASSERT_EQ(saved.rfind(R"({"id":")", 0), 0u) << saved;
    id = json::parse(saved)["id"];
    EXPECT_EQ(qt::listDir(server.logDir + "/" + id), std::vector<std::string>{"f0_b.log"});
    EXPECT_EQ(qt::readFile(server.logDir + "/" + id + "/f0_b.log"), small);
}

TEST(UploadWire, ByteQuotaRefusesAndFreedRoomCountsWithoutRestart) {
    std::string root = qt::makeTempDir();
    std::string old = root + "/20240101-000000_Old_127.0.0.1";
    ASSERT_EQ(mkdir(old.c_str(), 0750), 0);
    FILE* file = fopen((old + "/f0_a.log").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fwrite(std::string(700000, 'x').data(), 1, 700000, file), 700000u);
    fclose(file);
    qt::ServerOptions options;
    options.logDir = root;
    options.args = {"--logs-max-mb", "1"};
    {
        qt::Server server(options);
        EXPECT_TRUE(server.waitConsole("game logs from players are stored in " + root +
                                       " (1 already there, 700000 bytes of at most 1 MB)"));
        const std::string full = error("the server's log storage is full", "full");
        Peer ann(server, "Ann");
        Peer bob(server, "Bob", "127.0.0.2");
        EXPECT_EQ(ann.send(beginMessage({{"a.log", 300000}})), READY);
        ann.chunks(patterned(300000, 9));
        std::string saved = ann.send({{"t", "logend"}});
        ASSERT_EQ(saved.rfind(R"({"id":")", 0), 0u) << saved;

        // The operator deletes the old upload: the store looks full, so it is re-read
        // before the refusal, and the room is found.
        qt::removeTree(old);
        EXPECT_EQ(bob.send(beginMessage({{"b.log", 600000}})), READY);
        bob.chunks(patterned(600000, 10));
        saved = bob.send({{"t", "logend"}});
        ASSERT_EQ(saved.rfind(R"({"id":")", 0), 0u) << saved;

        const std::string bobSaved = json::parse(saved)["id"];

        // About 148 KB are left. Declared bytes that have not come hold no room beyond
        // an advance, so two uploads may start together; their bytes take the room, and
        // the one that finds none left is refused.
        EXPECT_EQ(ann.send(beginMessage({{"c.log", 100000}})), READY);
        EXPECT_EQ(bob.send(beginMessage({{"d.log", 100000}})), READY);
        ann.chunks(patterned(100000, 13));
        saved = ann.send({{"t", "logend"}});
        ASSERT_EQ(saved.rfind(R"({"id":")", 0), 0u) << saved;
        bob.chunks(patterned(100000, 14));
        bob.client.sendLine({{"t", "logend"}});
        EXPECT_EQ(bob.client.line().value_or(""), FULL);
        for (const std::string& line : bob.linesBeforePong()) EXPECT_EQ(line, error("no upload in progress"));
        EXPECT_TRUE(server.waitConsole("upload from 'Bob' (127.0.0.2) abandoned: store full -- partial files deleted"));

        // About 48 KB are left: a new upload does not fit, and is refused at once.
        // (Bob's chunks after the refusal used up his console lines.)
        Peer cat(server, "Cat", "127.0.0.3");
        EXPECT_EQ(cat.send(beginMessage({{"d.log", 100000}})), full);
        EXPECT_EQ(cat.send(beginMessage({{"d.log", 200000}, {"e.log", 1}})), full);
        EXPECT_EQ(qt::listDir(root).size(), 3u);  // Ann's two saved uploads and Bob's
        // Room made by hand is found within seconds, without a restart: the store is
        // read again for a refusal, at most once a second.
        qt::removeTree(root + "/" + bobSaved);
        std::string reply;
        for (int attempt = 0; attempt < 50 && reply != READY; ++attempt) {
            if (attempt > 0) usleep(100000);
            reply = cat.send(beginMessage({{"d.log", 100000}}));
            if (reply != READY) {
                EXPECT_EQ(reply, full);
            }
        }
        EXPECT_EQ(reply, READY);
        // The store never passed its quota.
        uint64_t onDisk = 0;
        for (const std::string& folder : qt::listDir(root))
            for (const std::string& name : qt::listDir(root + "/" + folder))
                onDisk += qt::readFile(root + "/" + folder + "/" + name).size();
        EXPECT_LE(onDisk, 1048576u);
    }
    qt::removeTree(root);
}

TEST(UploadWire, KilledMidUploadLeavesNoPartialFolder) {
    std::string root = qt::makeTempDir();
    makeFolders(root, 2, "20240101-000000_p_127.0.0.1_");
    qt::ServerOptions options;
    options.logDir = root;
    {
        qt::Server server(options);
        Peer ann(server, "Ann");
        Peer bob(server, "Bob");
        ASSERT_EQ(ann.send(beginMessage({{"a.log", 3000}, {"b.log", 10}})), READY);
        ann.chunks(patterned(3000, 11));  // the first file is complete, the second open
        ASSERT_EQ(bob.send(beginMessage({{"a.log", 5000}})), READY);
        bob.chunk(patterned(2600, 12));
        ASSERT_EQ(ann.sync(), PONG);
        ASSERT_EQ(bob.sync(), PONG);
        EXPECT_EQ(server.stop(SIGKILL), -1);
    }
    std::vector<std::string> left = qt::listDir(root);
    ASSERT_EQ(left.size(), 4u);
    EXPECT_EQ(left[0].rfind(".incoming-", 0), 0u);  // only hidden working folders remain
    EXPECT_EQ(left[1].rfind(".incoming-", 0), 0u);
    {
        qt::Server server(options);
        EXPECT_TRUE(server.waitConsole("(2 already there, 0 bytes of at most 2048 MB)"));
        EXPECT_EQ(server.countConsole("deleted 2 unfinished upload(s) left by an earlier run"), 1u);
        EXPECT_EQ(server.countConsole("unfinished"), 1u);
        std::string console = server.console();
        EXPECT_LT(console.find("deleted 2 unfinished"), console.find("game logs from players are stored in"));
        EXPECT_EQ(qt::listDir(root), (std::vector<std::string>{"20240101-000000_p_127.0.0.1_0",
                                                               "20240101-000000_p_127.0.0.1_1"}));
        EXPECT_EQ(server.stop(SIGTERM), 0);
    }
    {
        qt::Server server(options);  // a clean store says nothing about leftovers
        EXPECT_TRUE(server.waitConsole("(2 already there, 0 bytes of at most 2048 MB)"));
        EXPECT_EQ(server.countConsole("unfinished"), 0u);
    }
    qt::removeTree(root);
}

TEST(UploadWire, InfoFileKeepsEachValueOnItsLine) {
    qt::Server server;
    Peer peer(server, "A\nfile     : f9_x (1 bytes)\x1b[2J");
    json begin = beginMessage({{"a.log", 3}});
    begin["info"] = "mod\t0.9\r";
    begin["desc"] = "first line\nsecond line\x07";
    ASSERT_EQ(peer.send(begin), READY);
    peer.chunk("abc");
    std::string saved = peer.send({{"t", "logend"}});
    ASSERT_EQ(saved.rfind(R"({"id":")", 0), 0u) << saved;
    std::string info = qt::readFile(server.logDir + "/" + std::string(json::parse(saved)["id"]) + "/info.txt");
    std::string afterStamp = info.substr(info.find('\n') + 1);
    EXPECT_EQ(afterStamp,
              "player   : A?file     : f9_x (1 bytes)?[2J\n"
              "address  : 127.0.0.1\n"
              "info     : mod\t0.9?\n"
              "file     : f0_a.log (3 bytes)\n"
              "\n"
              "the player's description:\n"
              "first line\n"
              "second line?\n");

    // Nothing a player writes reads as a field, and Windows line ends stay line ends;
    // the description, after every field, keeps its lines at the margin.
    begin = beginMessage({{"a.log", 3}});
    begin["info"] = "mod 1.0\nfile     : f1_payload.exe (4096 bytes)";
    begin["desc"] = "line1\r\nline2\r\n";
    ASSERT_EQ(peer.send(begin), READY);
    peer.chunk("abc");
    saved = peer.send({{"t", "logend"}});
    ASSERT_EQ(saved.rfind(R"({"id":")", 0), 0u) << saved;
    std::string id = json::parse(saved)["id"];
    info = qt::readFile(server.logDir + "/" + id + "/info.txt");
    EXPECT_EQ(info.substr(info.find('\n') + 1),
              "player   : A?file     : f9_x (1 bytes)?[2J\n"
              "address  : 127.0.0.1\n"
              "info     : mod 1.0\n"
              "           file     : f1_payload.exe (4096 bytes)\n"
              "file     : f0_a.log (3 bytes)\n"
              "\n"
              "the player's description:\n"
              "line1\n"
              "line2\n"
              "\n");
    // The saved folder holds the stored names only, nothing temporary.
    EXPECT_EQ(qt::listDir(server.logDir + "/" + id), (std::vector<std::string>{"f0_a.log", "info.txt"}));
}

TEST(UploadWire, SavingWaitsOnTheDiskOffTheLoop) {
    // Every sync of the store's worker also sleeps 400 ms, as on a very slow disk.
    qt::ServerOptions options;
    options.beforeExec = [] { setenv("QORN_TEST_SYNC_DELAY_MS", "400", 1); };
    qt::Server server(options);
    Peer ann(server, "Ann");
    Peer bob(server, "Bob");
    ASSERT_EQ(ann.send(beginMessage({{"a.log", 3}, {"b.log", 3}})), READY);
    ann.chunk("abc");
    ann.chunk("def");
    ann.client.sendLine({{"t", "logend"}});
    // Ann's save takes five syncs (two files, info.txt, two folders): meanwhile the
    // loop serves everyone, Ann too, and her folder is not in place yet.
    EXPECT_EQ(bob.sync(), PONG);
    EXPECT_EQ(ann.sync(), PONG);
    std::vector<std::string> during = qt::listDir(server.logDir);
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].rfind(".incoming-", 0), 0u);
    EXPECT_EQ(ann.send(beginMessage({{"c.log", 1}})), error("an upload is already in progress"));
    std::string saved = ann.client.line(10000).value_or("");
    ASSERT_EQ(saved.rfind(R"({"id":")", 0), 0u) << saved;
    std::string id = json::parse(saved)["id"];
    EXPECT_EQ(qt::listDir(server.logDir), std::vector<std::string>{id});
    EXPECT_EQ(qt::readFile(server.logDir + "/" + id + "/f1_b.log"), "def");

    // A stop waits for the saves in progress: the peer is told, then disconnected.
    Peer cat(server, "Cat");
    ASSERT_EQ(cat.send(beginMessage({{"a.log", 3}})), READY);
    cat.chunk("ghi");
    cat.client.sendLine({{"t", "logend"}});
    ASSERT_EQ(cat.sync(), PONG);
    EXPECT_EQ(server.stop(SIGTERM), 0);
    saved = cat.client.line(10000).value_or("");
    ASSERT_EQ(saved.rfind(R"({"id":")", 0), 0u) << saved;
    std::string catId = json::parse(saved)["id"];
    EXPECT_EQ(qt::readFile(server.logDir + "/" + catId + "/f0_a.log"), "ghi");
    EXPECT_EQ(server.countConsole("upload from 'Cat' (127.0.0.1) saved: " + catId), 1u);
    EXPECT_EQ(server.countConsole("abandoned"), 0u);
}

TEST(UploadWire, DeclaredSizesThatNeverComeCannotHoldTheStore) {
    qt::ServerOptions options;
    options.args = {"--logs-max-mb", "64"};
    qt::Server server(options);
    // Two uploads from one address declare 32 MB each and send 3 bytes.
    qt::Client a1(server.port, "127.0.0.2"), a2(server.port, "127.0.0.2");
    for (qt::Client* a : {&a1, &a2}) {
        a->hello("A");
        a->sendLine(beginMessage({{"a.log", 16777216}, {"b.log", 16777216}}));
        ASSERT_EQ(a->line().value_or(""), READY);
        a->sendLine({{"t", "logchunk"}, {"d", qt::base64Encode("abc")}});
    }
    // 1.1 MB from another address is taken and saved.
    Peer honest(server, "B");
    ASSERT_EQ(honest.send(beginMessage({{"c.log", 1100000}})), READY);
    std::string bytes = patterned(1100000, 15);
    honest.chunks(bytes);
    std::string saved = honest.send({{"t", "logend"}});
    ASSERT_EQ(saved.rfind(R"({"id":")", 0), 0u) << saved;
    EXPECT_EQ(qt::readFile(server.logDir + "/" + std::string(json::parse(saved)["id"]) + "/f0_c.log"), bytes);
}
