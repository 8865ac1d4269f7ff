// Test support: a fresh temporary directory, optionally made the working directory, and small
// file and process helpers for end-to-end runs.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace qem::testing {

// Gives a test a private directory that lasts as long as the object, and runs programs inside it.
// A test writes its input files through temp_dir, hands path() to run_program, checks the status
// and output that come back, and reads the files the program left.
class temp_dir {
public:
    explicit temp_dir(bool enter = false)
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qem-test-XXXXXX").string();
        // mkdtemp fills in the X's within tmpl itself, so the path is taken only after this call.
        if (!mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
        if (enter) {
            previous_ = std::filesystem::current_path();
            std::filesystem::current_path(path_);
        }
    }
    ~temp_dir()
    {
        std::error_code ec;
        // previous_ is set only when the directory was entered. The error_code overloads keep the
        // destructor from throwing.
        if (!previous_.empty()) std::filesystem::current_path(previous_, ec);
        std::filesystem::remove_all(path_, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    void write(const std::string& name, const std::string& text) const
    {
        std::ofstream(path_ / name, std::ios::binary) << text;
    }
    std::string read(const std::string& name) const
    {
        // A file that cannot be opened reads as an empty string.
        std::ifstream in(path_ / name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};

struct run_result {
    int status = -1;
    std::string output;  // standard output and standard error
};

// Runs `program` (with `args`, passed through the shell quoted) in `dir`.
inline run_result run_program(const std::filesystem::path& dir, const std::string& program, const std::string& args = "",
                              const std::string& stdin_text = "")
{
    std::string in = (dir / ".stdin").string();
    std::ofstream(in) << stdin_text;
    // args is shell text: cell="50 50 80" arrives as one argument. The directory and program names
    // must hold no single quote.
    std::string cmd = "cd '" + dir.string() + "' && '" + program + "' " + args + " < .stdin 2>&1";
    run_result r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::remove(in.c_str());
    return r;
}

// A program built into the build tree's bin directory.
inline std::string built_program(const std::string& name)
{
    const char* dir = std::getenv("QEM_BINARY_DIR");
#ifdef QEM_BINARY_DIR
    // The environment variable wins over the compiled-in directory.
    if (!dir) dir = QEM_BINARY_DIR;
#endif
    return std::string(dir ? dir : ".") + "/bin/" + name;
}

}  // namespace qem::testing
