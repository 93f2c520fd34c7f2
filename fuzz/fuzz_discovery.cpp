// Fuzzes the discovery service's handling of one datagram, with arbitrary Login.ini and
// ComputerACL.list contents and a chosen adapter on the requester's subnet. The datagram goes
// over a real loopback socket into handle_input; whatever comes back must be a well-formed reply.
//
// Input: one byte of switches, then the datagram, Login.ini and ComputerACL.list, separated by
// the two bytes FF FF. Switches: bits 0-1 the adapter (0 none, 1 wired on the requester's
// subnet, 2 wireless on it, 3 wired elsewhere); bit 2 writes Login.ini, bit 3 the access list.
#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Callback.h>
#include <ace/Log_Record.h>

#include <sys/stat.h>

#include "agent/service/Locate_Service.h"
#include "agent/system/adapter_list.h"
#include "agent/system/host_name.h"

namespace {

// The service logs every request; the lines are formatted in full and then dropped, so that the
// formatting of hostile text is exercised without flooding the fuzzer's output.
struct Discard_Log : ACE_Log_Msg_Callback {
    void log(ACE_Log_Record&) override {}
};

agent_system::Adapter_List current_adapters;

std::unique_ptr<agent_system::Adapter_List> fuzz_adapter_source() {
    return std::make_unique<agent_system::Adapter_List>(current_adapters);
}

int fuzz_host_name(char* name, std::size_t len) {
    std::strncpy(name, "fuzzhost", len);
    return 0;
}

struct Bench {
    std::string folder;  // $PROGRAMDATA/Velto-Agent
    Locate_Service* service = nullptr;
    int client = -1;
    unsigned short port = 0;
    Discard_Log discard;
};

// The service keeps its socket to itself; its local port is read from the handle.
int PortOf(ACE_HANDLE handle) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(handle, reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
    return ntohs(local.sin_port);
}

void Drain(int fd) {
    char discard[2048];
    while (::recv(fd, discard, sizeof discard, MSG_DONTWAIT) >= 0) {
    }
}

bool Readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
}

// Every input writes files: memory-backed /dev/shm, where there is one, makes that many times
// faster than a disk-backed temporary folder.
std::string scratch;  // removed when the fuzzer exits

void RemoveScratch() {
    std::error_code ignored;
    if (!scratch.empty()) std::filesystem::remove_all(scratch, ignored);
}

std::string ScratchRoot() {
    if (access("/dev/shm", W_OK) == 0) return "/dev/shm";
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

Bench& Setup() {
    static Bench bench = [] {
        Bench b;
        std::string made = ScratchRoot() + "/locator-fuzz-agent-XXXXXX";
        if (!mkdtemp(made.data())) std::abort();
        const char* pattern = made.c_str();
        scratch = made;
        std::atexit(RemoveScratch);
        setenv("PROGRAMDATA", pattern, 1);
        b.folder = std::string(pattern) + "/Velto-Agent";

        ACE_Log_Msg* log = ACE_Log_Msg::instance();
        log->msg_callback(&b.discard);
        log->clr_flags(ACE_Log_Msg::STDERR);
        log->set_flags(ACE_Log_Msg::MSG_CALLBACK);

        agent_system::set_adapter_source(fuzz_adapter_source);
        agent_system::set_host_name_sources(fuzz_host_name, nullptr);

        b.service = new Locate_Service;
        char arg0[] = "locator", arg1[] = "-p", arg2[] = "0";
        char* argv[] = {arg0, arg1, arg2};
        if (b.service->init(3, argv) != 0) std::abort();
        int port = PortOf(b.service->get_handle());
        if (port <= 0) std::abort();
        b.port = uint16_t(port);

        b.client = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (b.client < 0 || ::bind(b.client, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0)
            std::abort();
        return b;
    }();
    return bench;
}

void WriteOrRemove(const std::string& path, bool present, std::string_view bytes) {
    if (!present) {
        ::unlink(path.c_str());
        return;
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) std::abort();
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) std::abort();
    std::fclose(file);
}

// The next piece up to the separator FF FF (or the end).
std::string_view TakePiece(std::string_view& rest) {
    size_t cut = rest.find("\xFF\xFF");
    std::string_view piece = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 2);
    return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Bench& bench = Setup();
    const uint8_t switches = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string_view datagram = TakePiece(rest);
    std::string_view login = TakePiece(rest);
    std::string_view acl = rest;
    if (datagram.size() > 2048) return 0;  // a loopback datagram this large says nothing new

    current_adapters.clear();
    switch (switches & 3) {
    case 1: current_adapters.push_back({"eth0", "Wired test adapter", {{"127.0.0.5", "255.0.0.0"}}}); break;
    case 2: current_adapters.push_back({"wlan0", "Wireless test adapter", {{"127.0.0.9", "255.255.0.0"}}}); break;
    case 3: current_adapters.push_back({"eth1", "Wired elsewhere", {{"10.77.0.1", "255.255.255.0"}}}); break;
    default: break;
    }
    ::mkdir(bench.folder.c_str(), 0755);
    WriteOrRemove(bench.folder + "/Login.ini", switches & 4, login);
    WriteOrRemove(bench.folder + "/ComputerACL.list", switches & 8, acl);

    // Nothing left over from an earlier input may be taken for this one's request or reply.
    Drain(bench.service->get_handle());
    Drain(bench.client);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(bench.port);
    if (::sendto(bench.client, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
        ssize_t(datagram.size()))
        std::abort();
    // Loopback delivers at once; only a machine under heavy load can hold a datagram back. One that
    // does not arrive says nothing about the service, so the input is passed over.
    if (!Readable(bench.service->get_handle(), 5000)) return 0;
    if (bench.service->handle_input(bench.service->get_handle()) != 0) std::abort();

    // Loopback delivers before send returns, so any reply is already queued.
    char reply[1024];
    ssize_t n = Readable(bench.client, 0) ? ::recv(bench.client, reply, sizeof reply, 0) : -1;
    if (n < 0) return 0;
    // A reply is only ever "1,<number>,fuzzhost", for a request of at most 512 bytes whose first
    // field reads as 0, from a requester named in a non-empty access list.
    std::string text(reply, size_t(n));
    unsigned number = 0;
    char name[64] = "";
    int consumed = 0;
    if (std::sscanf(text.c_str(), "1,%u,%63[^\n]%n", &number, name, &consumed) != 2 || size_t(consumed) != text.size() ||
        std::strcmp(name, "fuzzhost") != 0)
        std::abort();
    if (datagram.size() > 512 || !(switches & 8) || acl.size() < 2) std::abort();
    if (std::strtoul(std::string(datagram).c_str(), nullptr, 10) != 0) std::abort();
    if (Readable(bench.client, 0)) std::abort();  // one request, one reply at most
    return 0;
}
