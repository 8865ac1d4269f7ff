// The report of a step or program: its .LP file and the lines that also go to standard output.
// Banner, section rules, error, warning and timing lines are written here and nowhere else.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace qem::toolkit {

inline constexpr std::size_t max_report_line = 132;

class report_sink {
public:
    report_sink() = default;                          // standard output only
    explicit report_sink(const std::string& path);    // replaces the file; throws fatal_error when it cannot
    ~report_sink();
    report_sink(const report_sink&) = delete;
    report_sink& operator=(const report_sink&) = delete;
    report_sink(report_sink&& o) noexcept;
    report_sink& operator=(report_sink&& o) noexcept;

    bool has_file() const { return file_ != nullptr; }
    const std::string& path() const { return path_; }

    void line(std::string_view text);       // to the report file (standard output when there is none)
    void both(std::string_view text);       // to the report file and to standard output
    void console(std::string_view text);    // to standard output only

    // " ***** NAME ***** (VERSION " + full version without trailing blanks + ")  " + date.
    void banner(std::string_view name, std::string_view full_version, std::string_view date, bool to_console);
    void section();                         // a blank line and 78 asterisks
    void error(std::string_view text);      // " !!! ERROR !!! " + text, to both
    void warning(std::string_view text);    // " !!! WARNING !!! " + text, to both
    // The end of a step on a fatal error: the error line to both, flushed, then a fatal_error
    // (exit status 1) that the program boundary does not print again.
    [[noreturn]] void fatal(std::string_view text);
    // The same for a message of its own lines, written as they are.
    [[noreturn]] void fatal_lines(std::span<const std::string> lines);
    // The error line written as a free-format item, one blank further in: "  !!! ERROR !!! " + text.
    [[noreturn]] void fatal_free_format(std::string_view text);
    // The closing " cpu time used " and " elapsed wall-clock time " lines, to both.
    void timing(double cpu_seconds, double wall_seconds, std::string_view cpu_label = " cpu time used           ");

    // Every write to the report file is checked, the last ones by flush and close: a report
    // that cannot be written (a full disk) ends the run with " !!! ERROR !!! CANNOT WRITE " +
    // its name on standard output, as a fatal error of status 1. The destructor closes a report
    // that was not closed without that check, so a step closes its report at its normal end.
    void flush();
    void close();

private:
    bool write_to(std::FILE* f, std::string_view text);
    [[noreturn]] void write_failed();
    std::FILE* file_ = nullptr;
    std::string path_;
};

std::string banner_line(std::string_view name, std::string_view full_version, std::string_view date);

// One line to standard output as it is (not cut at the report width), for the messages of
// programs and libraries that have no report open.
void console_line(std::string_view text);

// Free-format output of one message: the line with one added leading blank.
void free_format_line(std::string_view text);

}  // namespace qem::toolkit
