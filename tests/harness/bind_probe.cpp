// Stand-in program for the harness test: binds TCP port 862, reports its user
// id on standard output and waits to be ended.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

int main() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(862);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
        perror("bind 862");
        return 1;
    }
    printf("bound 862 as uid %u\n", static_cast<unsigned>(getuid()));
    fflush(stdout);
    pause();
    return 0;
}
