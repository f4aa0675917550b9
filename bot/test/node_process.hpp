/*
 * Starts a Node.js script as a child process joined by two pipes, and exchanges whole lines with
 * it. Failures to start, read or write come as exceptions. Reads have a deadline and writes do
 * not.
 */
#pragma once
// A Node.js helper script run beside a test: its stdout read line by line, its stdin written.
// Closing stdin (the destructor does) asks the script to end; it is killed if it does not.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace bot_test {

class NodeProcess {
public:
    explicit NodeProcess(const std::string& script, const std::vector<std::string>& args = {}) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The child must drop its copy of the writing end; otherwise its stdin would stay open
            // after the parent closes its own, and the script would not see the end of input.
            close(in[1]);
            close(out[0]);
            std::vector<char*> argv{const_cast<char*>("node"), const_cast<char*>(script.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp("node", argv.data());
            // _exit skips the exit handlers and the buffered output copied from the parent by
            // fork. It is reached only if node could not be started.
            _exit(127);
        }
        close(in[0]);
        // While the parent held this end, read_line could not notice that the child had ended.
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    ~NodeProcess() {
        if (stdin_ >= 0) close(stdin_);
        // Up to 100 checks 50 ms apart give the script about 5 seconds to end before SIGKILL.
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            pollfd none{};
            // With no descriptors to watch, poll is just a sleep.
            poll(&none, 0, 50);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(stdout_);
    }

    // The next line of output, waiting at most `timeout`.
    std::string read_line(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // One read may bring several lines, or part of one; the rest stays in the buffer for
            // the next round or call.
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw std::runtime_error("node helper: no output in time");
            pollfd p{stdout_, POLLIN, 0};
            // A timeout or an interrupted wait goes back to the deadline check above.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            const auto n = read(stdout_, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("node helper ended");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void write_line(const std::string& line) {
        const std::string text = line + "\n";
        // A partial write counts as a failure too, as the rest is not sent again.
        if (write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("node helper: write failed");
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
};

// A file of this repository.
inline std::string source_path(const std::string& relative) {
    // Without the variable, the path is relative to the working directory, two levels up.
    const char* root = std::getenv("IRC_SOURCE_DIR");
    return std::string(root ? root : "../..") + "/" + relative;
}

}  // namespace bot_test
