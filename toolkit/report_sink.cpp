// Report files and standard output of every step and program.
#include "toolkit/report_sink.hpp"

#include <utility>

#include "toolkit/error.hpp"
#include "toolkit/file_access.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/text.hpp"

namespace qem::toolkit {

// Writes report lines to a file, to standard output or to both, with write_to as the common last
// step for members. A failed file write ends in write_failed, which closes the file, reports on
// standard output and throws; a sink without a file sends its lines to standard output. The fatal
// methods write and flush their text before they throw. Since the file is buffered, a write error
// may show only in flush or close.
report_sink::report_sink(const std::string& path) : path_(path)
{
    file_ = open_fresh(path, "w");
    if (!file_) throw fatal_error(" !!! ERROR !!! CANNOT OPEN PRINT FILE " + path);
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);
}

// An error while the report is already failing, or while an exception unwinds, cannot be
// reported any more; the file is closed quietly.
report_sink::~report_sink()
{
    if (file_) std::fclose(file_);
}

// The source loses its handle, so the file is closed once, by its new owner.
report_sink::report_sink(report_sink&& o) noexcept
    : file_(std::exchange(o.file_, nullptr)), path_(std::move(o.path_))
{
}

report_sink& report_sink::operator=(report_sink&& o) noexcept
{
    // Without this test a self-assignment would close the file and go on holding its handle.
    if (this != &o) {
        if (file_) std::fclose(file_);
        file_ = std::exchange(o.file_, nullptr);
        path_ = std::move(o.path_);
    }
    return *this;
}

bool report_sink::write_to(std::FILE* f, std::string_view text)
{
    // Longer lines are cut at the report width, on standard output as well.
    if (text.size() > max_report_line) text = text.substr(0, max_report_line);
    bool good = text.empty() || std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // The newline is written even when the text failed, and either failure makes the result false.
    good = std::fputc('\n', f) != EOF && good;
    return good;
}

void report_sink::write_failed()
{
    // The report cannot take the message; standard output still can.
    if (file_) std::fclose(file_);
    // Cleared before the throw, so that the destructor does not close the file a second time.
    file_ = nullptr;
    const std::string message = " !!! ERROR !!! CANNOT WRITE " + path_;
    console_line(message);
    std::fflush(stdout);
    throw fatal_error(message, 1, true);
}

void report_sink::line(std::string_view text)
{
    if (!file_) {
        write_to(stdout, text);
        return;
    }
    if (!write_to(file_, text)) write_failed();
}

void report_sink::both(std::string_view text)
{
    // The file result is kept until the line has reached standard output; throwing at once would
    // lose the line there. Without a file the line is written once.
    const bool good = !file_ || write_to(file_, text);
    write_to(stdout, text);
    if (!good) write_failed();
}

void report_sink::console(std::string_view text) { write_to(stdout, text); }

std::string banner_line(std::string_view name, std::string_view full_version, std::string_view date)
{
    std::string s = " ***** ";
    s += name;
    s += " ***** (VERSION ";
    s += rtrim(full_version);
    s += ")  ";
    s += date;
    return s;
}

void report_sink::banner(std::string_view name, std::string_view full_version, std::string_view date, bool to_console)
{
    std::string b = banner_line(name, full_version, date);
    if (to_console)
        both(b);
    else
        line(b);
}

void report_sink::section()
{
    line("");
    line(std::string(78, '*'));
}

void report_sink::error(std::string_view text)
{
    std::string s = " !!! ERROR !!! ";
    s += text;
    both(s);
}

void report_sink::fatal(std::string_view text)
{
    error(text);
    // Brings the message out of the buffers before the exception unwinds. If the file fails here
    // or in error, the write failure is thrown instead.
    flush();
    throw fatal_error(" !!! ERROR !!! " + std::string(text), 1, true);
}

void report_sink::fatal_lines(std::span<const std::string> lines)
{
    for (const std::string& l : lines) both(l);
    flush();
    throw fatal_error(std::vector<std::string>(lines.begin(), lines.end()), 1, true);
}

void report_sink::fatal_free_format(std::string_view text)
{
    const std::string line[] = {"  !!! ERROR !!! " + std::string(text)};
    fatal_lines(line);
}

void report_sink::warning(std::string_view text)
{
    std::string s = " !!! WARNING !!! ";
    s += text;
    both(s);
}

void report_sink::timing(double cpu_seconds, double wall_seconds, std::string_view cpu_label)
{
    std::string cpu(cpu_label);
    put_f(cpu, cpu_seconds, 10, 1);
    cpu += " sec";
    std::string wall = " elapsed wall-clock time ";
    put_f(wall, wall_seconds, 10, 1);
    wall += " sec";
    both("");
    both(cpu);
    both(wall);
}

void report_sink::flush()
{
    const bool good = !file_ || std::fflush(file_) == 0;
    std::fflush(stdout);
    if (!good) write_failed();
}

void report_sink::close()
{
    if (!file_) return;
    // The stream's error flag stays set, so an earlier failed write counts even if this flush
    // succeeds.
    const bool good = !std::ferror(file_) && std::fflush(file_) == 0;
    if (std::fclose(file_) != 0 || !good) {
        // fclose gives up the stream even when it fails; the handle must be null before
        // write_failed, which would close it again.
        file_ = nullptr;
        write_failed();
    }
    file_ = nullptr;
}

void console_line(std::string_view text)
{
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

void free_format_line(std::string_view text)
{
    std::fputc(' ', stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

}  // namespace qem::toolkit
