// The browser of the WebDriver client's own test: unless the marker file
// (the first argument) exists, it takes the port the driver chose for the
// inspector server, as another socket on the machine may, and makes the
// marker; then it becomes the program the other arguments name, with the
// port still held.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    if (::access(argv[1], F_OK) != 0) {
        const char* server = std::getenv("WEBKIT_INSPECTOR_SERVER");  // 127.0.0.1:port
        const char* colon = server ? std::strrchr(server, ':') : nullptr;
        if (!colon) return 3;
        // Not close-on-exec: the program keeps it.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(std::atoi(colon + 1)));
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 4;
        std::ofstream(argv[1]).put('\n');
    }
    ::execv(argv[2], argv + 2);
    return 127;
}
