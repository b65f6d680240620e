/*
 * Asks the user for a file by running a dialog program and reading the path it prints, unless a
 * replacement function is installed. The program's output comes back through a pipe, and its exit
 * code decides between chosen, cancelled and failed. The calling thread blocks until the child has
 * ended. The replacement is shared by the whole process behind a mutex.
 */
#include "engine/dialog/file_dialog.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

extern char** environ;

namespace engine::platform {

namespace {

std::mutex dialog_mutex;
FileDialogFn& dialog_slot() {
    static FileDialogFn fn;
    return fn;
}

// Owns the spawn file actions so that every return path destroys them, and only if their
// initialisation succeeded. Copying is disabled because two owners would destroy the same actions
// twice.
class SpawnActions {
public:
    SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ok_) posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

// Resetting the descriptor to -1 makes a second call harmless, where closing the same number again
// could hit a file opened since.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::vector<std::string> zenity_arguments(std::string_view title, const std::vector<FileFilter>& filters) {
    std::vector<std::string> args{"--file-selection", "--title=" + std::string(title)};
    for (const FileFilter& f : filters) {
        std::string arg = "--file-filter=" + f.name + " |";
        // A filter "Disc image" with bin and iso becomes "--file-filter=Disc image | *.bin *.iso".
        for (const std::string& ext : f.extensions) arg += " *." + ext;
        args.push_back(std::move(arg));
    }
    return args;
}

DialogAnswer run_dialog_program(const std::string& program, const std::vector<std::string>& arguments) {
    const DialogAnswer failed{DialogAnswer::End::Failed, {}};
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of the started program; the copy made onto its
    // standard output does not inherit the flag and stays open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return failed;
    int read_end = pipe_fds[0], write_end = pipe_fds[1];

    SpawnActions actions;
    // The child reads nothing and its complaints (GTK warnings) are not ours to show.
    bool ready = actions.ok() && posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) == 0 &&
                 posix_spawn_file_actions_adddup2(actions.get(), write_end, 1) == 0 &&
                 posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0) == 0;
    std::vector<std::string> owned;
    owned.reserve(arguments.size() + 1);
    owned.push_back(program);
    owned.insert(owned.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // Pointers are taken only once the list of strings is complete, since growing it could move
    // them. The strings must outlive the spawn call.
    for (std::string& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (!ready || posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ) != 0) {
        close_fd(read_end);
        close_fd(write_end);
        return failed;
    }
    // While the parent still held a write end, the read loop would never see the end of the
    // output, even after the child exits.
    close_fd(write_end);

    std::string out;
    bool overflow = false;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(read_end, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // The size is tested before appending, so the text never passes the cap of 65,536 bytes:
        // with 65,000 held, a further 4,096 ends the loop.
        if (out.size() + static_cast<std::size_t>(n) > kDialogOutputCap) {
            // No path is this long; stop reading and let the child end on a broken pipe.
            overflow = true;
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    // Closing before the wait matters after an overflow: a child blocked on a full pipe would
    // otherwise never finish, and waitpid would hang.
    close_fd(read_end);

    int status = 0;
    pid_t waited = -1;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // A child ended by a signal has no exit code, so it counts as failed, as does one that printed
    // too much, whatever its code.
    if (waited != pid || overflow || !WIFEXITED(status)) return failed;
    const int code = WEXITSTATUS(status);
    if (code == 1) return {DialogAnswer::End::Cancelled, {}};
    if (code != 0) return failed;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    if (out.empty()) return failed;
    return {DialogAnswer::End::Chosen, std::filesystem::path(out)};
}

DialogAnswer open_file_dialog(std::string_view title, const std::vector<FileFilter>& filters) {
    FileDialogFn fn;
    {
        // The function is copied under the lock and called after its release, so a dialog left
        // open does not block set_file_dialog, and a replacement made meanwhile cannot destroy the
        // running one.
        std::lock_guard lock(dialog_mutex);
        fn = dialog_slot();
    }
    if (fn) return fn(title, filters);
    return run_dialog_program("zenity", zenity_arguments(title, filters));
}

void set_file_dialog(FileDialogFn fn) {
    std::lock_guard lock(dialog_mutex);
    dialog_slot() = std::move(fn);
}

}  // namespace engine::platform
