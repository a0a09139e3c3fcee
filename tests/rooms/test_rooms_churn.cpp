// Many create, join, leave, lock and disconnect cycles against a model of the rooms;
// the server must end with no room and every slot free.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>

#include "rooms/room_guards.h"
#include "rooms/rooms.h"
#include "tests/support/rooms.h"

using rt::json;

namespace {

constexpr int PEERS = 12;
constexpr int OPERATIONS = 1200;

// Fixed-seed generator: every run makes the same sequence.
struct Lcg {
    uint64_t state = 0x2545F4914F6CDD1DULL;
    int below(int n) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return int((state >> 33) % uint64_t(n));
    }
};

struct ModelRoom {
    std::vector<int> members;  // peer numbers, host first
    bool locked = false;
    std::string password;
};

struct Peer {
    std::unique_ptr<qt::Client> client;
    std::string name;
    std::string room;        // code, empty when in none
    int wrongPasswords = 0;  // kept low so the guard never drops the peer
    int generation = 0;
    json lastState;          // the latest "room" message, or null after "closed"
};

class Churn {
public:
    explicit Churn(qt::Server& server) : server(server) {
        for (int i = 0; i < PEERS; ++i) connect(i);
    }

    void connect(int i) {
        Peer& p = peers[i];
        p.name = rt::numbered("p", i) + "g" + std::to_string(p.generation++);
        p.client = std::make_unique<qt::Client>(server.port);
        std::string welcome = p.client->hello(p.name);
        ASSERT_NE(welcome.find("\"t\":\"welcome\""), std::string::npos);
        p.room.clear();
        p.wrongPasswords = 0;
        p.lastState = nullptr;
    }

    // Reads everything up to the answer to a ping; returns the lines before it.
    std::vector<json> sync(int i) {
        Peer& p = peers[i];
        p.client->sendLine({{"t", "ping"}});
        std::vector<json> lines;
        for (int n = 0; n < 256; ++n) {
            int quick = 1;  // acknowledge at once so that the server's next line is not held back
            setsockopt(p.client->fd, IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
            auto message = p.client->message(3000);
            if (!message) {
                const std::string& console = server.console();
                ADD_FAILURE() << p.name << " got no pong; console ends:\n"
                              << console.substr(console.size() > 3000 ? console.size() - 3000 : 0);
                break;
            }
            if ((*message)["t"] == "pong") break;
            std::string type = message->value("t", "");
            if (type == "room") p.lastState = *message;
            if (type == "closed") p.lastState = nullptr;
            lines.push_back(*message);
        }
        return lines;
    }

    void syncAll() {
        for (int i = 0; i < PEERS; ++i) sync(i);
    }

    // The peer's reply to its request: the first line that is not another member's news.
    json replyOf(int i) {
        for (const json& line : sync(i)) {
            std::string type = line.value("t", "");
            if (type != "room" && type != "closed") return line;
        }
        return json();
    }

    void departed(int i) {
        Peer& p = peers[i];
        std::string code = p.room;
        ModelRoom& room = rooms.at(code);
        if (room.members.front() == i) {
            for (int m : room.members) peers[m].room.clear();
            rooms.erase(code);
        } else {
            room.members.erase(std::find(room.members.begin(), room.members.end(), i));
        }
        p.room.clear();
    }

    void step(Lcg& random) {
        int i = random.below(PEERS);
        Peer& p = peers[i];
        int action = random.below(10);
        if (p.room.empty()) {
            if (action < 3 || rooms.empty()) {
                json request = {{"t", "create"}, {"name", "room " + p.name}};
                std::string password = random.below(3) == 0 ? "pw" + p.name : "";
                if (!password.empty()) request["pw"] = password;
                if (random.below(4) == 0) request["lan"] = {"10.0.0.5"};
                p.client->sendLine(request);
                json reply = replyOf(i);
                ASSERT_EQ(reply.value("t", ""), "joined") << reply.dump();
                p.room = reply.value("id", "");
                rooms[p.room] = ModelRoom{{i}, false, password};
            } else if (action < 9) {
                auto it = rooms.begin();
                std::advance(it, random.below(int(rooms.size())));
                ModelRoom& room = it->second;
                bool wrong = !room.password.empty() && p.wrongPasswords < 4 &&
                             wrongFromAddress < ADDRESS_WRONG_PASSWORDS - 1 && random.below(4) == 0;
                json request = {{"t", "join"}, {"room", it->first}};
                if (!room.password.empty()) request["pw"] = wrong ? "nope" : room.password;
                p.client->sendLine(request);
                json reply = replyOf(i);
                std::string expected = room.members.size() >= 4 ? "that room is full"
                                       : room.locked            ? "that room is locked"
                                       : wrong                  ? "wrong password"
                                                                : "";
                if (expected.empty()) {
                    ASSERT_EQ(reply.value("t", ""), "joined") << reply.dump();
                    room.members.push_back(i);
                    p.room = it->first;
                } else {
                    ASSERT_EQ(reply.value("msg", ""), expected) << reply.dump();
                    if (wrong) {
                        ++p.wrongPasswords;
                        ++wrongFromAddress;
                    }
                }
            } else {
                p.client->close();
                connect(i);
            }
            return;
        }
        if (action < 3) {
            p.client->sendLine({{"t", "leave"}});
            ASSERT_EQ(replyOf(i).value("t", ""), "rooms");
            departed(i);
        } else if (action < 5) {
            departed(i);
            p.client->close();
            connect(i);
        } else if (action < 7) {
            bool on = random.below(2) == 0;
            p.client->sendLine({{"t", "lock"}, {"on", on}});
            ModelRoom& room = rooms.at(p.room);
            if (room.members.front() == i) {
                room.locked = on;
                sync(i);
            } else {
                ASSERT_EQ(replyOf(i).value("msg", ""), "only the room's host can lock it");
            }
        } else {
            p.client->sendLine({{"t", "away"}, {"on", random.below(2) == 0}});
            sync(i);
        }
    }

    // Every member's latest state names the model's members in order; the list holds
    // exactly the model's rooms.
    void check() {
        server.console();  // drained, or the server would block on a full console pipe
        // A member's quick changes past its pace go out a little later, once.
        usleep(useconds_t(STATE_CHANGE_MS + 150) * 1000);
        syncAll();
        for (int i = 0; i < PEERS; ++i) {
            const Peer& p = peers[i];
            if (p.room.empty()) continue;
            const ModelRoom& room = rooms.at(p.room);
            ASSERT_TRUE(p.lastState.is_object()) << p.name;
            EXPECT_EQ(p.lastState.value("id", ""), p.room);
            std::vector<std::string> names, expected;
            for (const json& player : p.lastState["players"]) names.push_back(player.value("name", ""));
            for (int m : room.members) expected.push_back(peers[m].name);
            EXPECT_EQ(names, expected) << p.name;
            EXPECT_EQ(p.lastState.value("locked", false), room.locked);
        }
        peers[0].client->sendLine({{"t", "list"}});
        json list = peers[0].client->message(3000).value_or(json());
        std::map<std::string, size_t> listed;
        for (const json& entry : list["rooms"]) listed[entry.value("id", "")] = entry.value("players", 0u);
        std::map<std::string, size_t> modelled;
        for (const auto& [code, room] : rooms) modelled[code] = room.members.size();
        EXPECT_EQ(listed, modelled);
    }

    qt::Server& server;
    Peer peers[PEERS];
    std::map<std::string, ModelRoom> rooms;
    // Every peer is 127.0.0.1, which 20 wrong passwords in 10 minutes would lock out.
    int wrongFromAddress = 0;
};

}  // namespace

TEST(RoomChurn, ManyCyclesEndWithNoRoomAndEverySlotFree) {
    qt::Server server({"--max-per-address", "0"});  // every peer comes from 127.0.0.1
    Churn churn(server);
    Lcg random;
    for (int n = 0; n < OPERATIONS; ++n) {
        ASSERT_NO_FATAL_FAILURE(churn.step(random)) << "operation " << n;
        if (n % 50 == 49) {
            ASSERT_NO_FATAL_FAILURE(churn.check()) << "operation " << n;
        }
    }
    ASSERT_NO_FATAL_FAILURE(churn.check());
    // Half leave by message, the rest by disconnecting.
    for (int i = 0; i < PEERS; ++i) {
        if (i % 2 == 0 && !churn.peers[i].room.empty()) {
            churn.peers[i].client->sendLine({{"t", "leave"}});
            churn.sync(i);
        }
    }
    for (auto& p : churn.peers) p.client->close();

    qt::Client observer(server.port);
    observer.hello("observer");
    ASSERT_TRUE(server.waitCount(") disconnected\n", server.countConsole("connection from ") - 1));
    EXPECT_EQ(rt::listRooms(observer), R"({"relay":{"max":10,"used":0},"rooms":[],"t":"rooms"})");
    EXPECT_EQ(server.countConsole(" created by "),
              server.countConsole(" destroyed -- host ") + server.countConsole(" destroyed -- empty"));
    // Every slot is free again: the table takes a full load of new connections.
    // One at a time, so that the listen backlog never overflows.
    std::deque<qt::Client> load;
    for (int i = 1; i < 160; ++i) {
        qt::Client& client = load.emplace_back(server.port);
        client.sendLine({{"t", "ping"}});
        EXPECT_EQ(client.line(3000).value_or(""), R"({"msg":"send hello first","t":"error"})");
    }
}
