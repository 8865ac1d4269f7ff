// The join of the integration step.
#include "integration/integration_join.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <limits>
#include <span>
#include <vector>

#include "control/input_geometry.hpp"
#include "control/job_parameter_set.hpp"
#include "control/run_utilities.hpp"
#include "formats/geometry_contradictions.hpp"
#include "formats/geometry_file.hpp"
#include "formats/integration_task_files.hpp"
#include "integration/batch_plan.hpp"
#include "integration/geometry_drift.hpp"
#include "integration/integration_job.hpp"
#include "integration/partial_merging.hpp"
#include "integration/profile_report.hpp"
#include "toolkit/atomic_file.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/text.hpp"

namespace qem::integration {

namespace {

using toolkit::fortran_format;

// A batch counts towards the mean spot shape in join_tasks only when both its sigma_b and its
// sigma_r lie above this bound.
constexpr float smallest_spot_shape = 1e-5f;

// Ends the join through fatal_lines. join_tasks counts on it not coming back: the code after its
// status checks uses the records that were just read.
[[noreturn]] void unreadable(toolkit::report_sink& report, const std::string& file)
{
    static const fortran_format message(
        "(' !!! ERROR !!! CANNOT OPEN OR READ FILE ',A50,/,15X,'Presumably, the independent jobs supposed to have "
        "been started',/,14X,' in the VIVOVADOD step have not run properly. This could be',' due',/,14X,"
        "' to incomplete installation of QEM where some of',' the executables',/,14X,' of the package are not "
        "included in',' the search path.',/)");
    // A Fortran A50 field sets a shorter text to the right, so the name is filled with blanks to
    // stand directly behind the word FILE. A name longer than 50 characters loses its end.
    std::string name = file;
    name.resize(50, ' ');
    report.fatal_lines(split_lines(message(name)));
}

// The images of the data range that could not be read, excluded images left out (they keep the
// status of an image not read): the run goes on without them, so each is named, whichever task
// read it, and the summary counts them.
void warn_of_unread_images(toolkit::report_sink& report, std::span<const formats::task_batch* const> batches,
                           const control::job_parameter_set& set)
{
    // Only the first word of the template is the path pattern; the frame-format word must not get
    // into the file names built below.
    const std::string name_template = split_frame_template(set.name_template).name;
    std::int32_t unread = 0;
    for (const formats::task_batch* b : batches)
        for (std::size_t i = 0; i < b->ier.size(); ++i) {
            // Entry i of a batch's status list belongs to the image i places after the batch's
            // first: with first_frame 21, entry 4 is image 25. The sum is formed in 64 bits so
            // that it cannot overflow.
            const std::int64_t frame = b->first_frame + static_cast<std::int64_t>(i);
            // Status 0 means that the image was read. Excluded ranges include both ends, so a
            // range 10 to 12 silences images 10, 11 and 12.
            if (b->ier[i] == 0 || std::any_of(set.exclude_data_range.begin(), set.exclude_data_range.end(),
                                              [frame](const auto& r) { return r.first <= frame && frame <= r.last; }))
                continue;
            ++unread;
            std::string flag = "               I/O-FLAG  =";
            toolkit::put_i(flag, b->ier[i], 5);
            report.both("");
            report.warning("CANNOT READ IMAGE " +
                           control::build_frame_name(static_cast<std::int32_t>(frame), name_template));
            report.both(flag);
            report.both("               DOES FILE EXIST AND HAS \"READ\" ACCESS ?");
            report.both("");
        }
    if (unread == 0) return;
    static const fortran_format line("('IMAGES OF DATA_RANGE= THAT COULD NOT BE READ:',I6)");
    report.warning(line(unread));
    report.both("");
}

// XPARM.QEM describes another detector or beam than QEM.INP, or a distance that no refinement
// from QEM.INP's reaches: the file of another data set, or of an earlier input.
void warn_of_foreign_geometry(toolkit::report_sink& report, const toolkit::diffraction_parameters& file,
                              const control::job_parameter_set& set)
{
    const std::vector<std::string> lines =
        formats::geometry_contradictions(file, control::input_geometry(set), false);
    if (lines.empty()) return;
    report.both("");
    report.warning("XPARM.QEM DOES NOT DESCRIBE THE EXPERIMENT OF QEM.INP:");
    for (const std::string& l : lines) report.both(l);
    report.both(" XPARM.QEM MAY BELONG TO ANOTHER DATA SET OR TO AN EARLIER INPUT. RUN VAZADU");
    report.both(" AGAIN (JOB= ZUZOVIR VAZADU ...) OR CORRECT QEM.INP BEFORE INTEGRATING.");
    report.both("");
}

// The spot shape that the strong reflections of the images give, whatever QEM.INP fixes: the
// means of the image table's SIGMAB and SIGMAR weighted by the strong reflections of each image,
// as a batch weights them when nothing is given.
spot_shape_esd strong_reflection_spot_shape(std::span<const formats::task_records> tasks)
{
    // The start of a report line must equal this text character for character. If the heading of
    // the image table changes and this does not, no row is found and the spot-shape check falls
    // silent without an error.
    constexpr std::string_view table_header = " IMAGE IER    SCALE     NBKG NOVL NEWALD NSTRONG  NREJ   SIGMAB   SIGMAR";
    // Sums over all tasks: the weights and the two weighted values. Images with 30 and 10 strong
    // reflections and SIGMAB 0.04 and 0.08 give (1.2 + 0.8) / 40 = 0.05.
    double w = 0, b = 0, r = 0;
    for (const formats::task_records& t : tasks) {
        bool in_table = false;
        for (const std::string& l : t.report_lines) {
            if (l.rfind(table_header, 0) == 0) {
                in_table = true;
                continue;
            }
            if (!in_table) continue;
            long frame = 0, ier = 0, nbkg = 0, novl = 0, newald = 0, nstrong = 0, nrej = 0;
            double scale = 0, sigma_b = 0, sigma_r = 0;
            char rest = 0;
            // A table row has ten numbers and nothing behind them. The last conversion catches
            // surplus text, which makes the result 11, while a blank or shorter line gives less
            // than 10. Either way the table has ended, and lines are skipped until the next
            // heading.
            if (std::sscanf(l.c_str(), "%ld %ld %lf %ld %ld %ld %ld %ld %lf %lf %c", &frame, &ier, &scale, &nbkg, &novl,
                            &newald, &nstrong, &nrej, &sigma_b, &sigma_r, &rest) != 10) {
                in_table = false;
                continue;
            }
            // Images that were not read, have no positive scale or hold no strong reflection carry
            // no usable spot shape. The negated comparison also turns away a scale that is not a
            // number.
            if (ier != 0 || !(scale > 0) || nstrong <= 0) continue;
            w += static_cast<double>(nstrong);
            b += static_cast<double>(nstrong) * sigma_b;
            r += static_cast<double>(nstrong) * sigma_r;
        }
    }
    // The weights are whole counts, so this asks for at least two strong reflections in the whole
    // run and also keeps the division below away from zero.
    if (!(w > 1)) return {};
    return {static_cast<float>(b / w), static_cast<float>(r / w)};
}

// A spot-shape value given in QEM.INP that the strong reflections contradict several-fold.
constexpr float spot_shape_factor = 2.0f;

// Compares each given value with its estimate on its own, so one warning can name one value or
// both. Nothing is changed: the given values stay in use.
void warn_of_contradicted_spot_shape(toolkit::report_sink& report, const control::job_parameter_set& set,
                                     const spot_shape_esd& estimate)
{
    static const fortran_format line("(1X,A24,F9.5,'  GIVEN,',F9.5,'  ESTIMATED FROM THE STRONG REFLECTIONS')");
    // The test works in both directions, and a value that is not positive on either side counts as
    // not given or not estimated. With an estimate of 0.04, a given 0.10 is contradicted (above
    // 0.08), while 0.07 is not.
    const auto contradicted = [](float given, float estimated) {
        return given > 0 && estimated > 0 &&
               (given > spot_shape_factor * estimated || estimated > spot_shape_factor * given);
    };
    std::vector<std::string> lines;
    if (contradicted(set.reflecting_range_esd, estimate.sigma_r))
        lines.push_back(line("REFLECTING_RANGE_E.S.D.=", set.reflecting_range_esd, estimate.sigma_r));
    if (contradicted(set.beam_divergence_esd, estimate.sigma_b))
        lines.push_back(line("BEAM_DIVERGENCE_E.S.D.=", set.beam_divergence_esd, estimate.sigma_b));
    if (lines.empty()) return;
    report.both("");
    report.warning("THE SPOTS CONTRADICT THE SPOT SHAPE GIVEN IN QEM.INP:");
    for (const std::string& l : lines) report.both(l);
    report.both(" REMOVE THE VALUE FROM QEM.INP (IT IS THEN DETERMINED FROM THE DATA) OR GIVE");
    report.both(" THE ESTIMATE, AND REPEAT VIVOVADOD.");
    report.both("");
}

// The batches' refined spot and spindle position errors: when they grow several-fold over the
// sweep, beyond their scatter, the geometry drifts away from the data, as a wrong fixed cell does.
constexpr float error_growth_factor = 3.0f;
constexpr float smallest_grown_spot_error = 1.0f;     // pixels
constexpr float smallest_grown_spindle_error = 0.3f;  // degrees

// Collects the two error series from the text of the task reports, has judge_error_growth judge
// each one separately, and warns when at least one has grown.
void warn_of_growing_errors(toolkit::report_sink& report, std::span<const formats::task_records> tasks,
                            const control::job_parameter_set& set)
{
    // The errors of the batch refinement reports in the task reports, in sweep order.
    std::vector<float> spot_errors, spindle_errors;
    // The tasks stand in task order and their lines in report order; the series are in sweep order
    // only as long as both hold.
    for (const formats::task_records& t : tasks)
        for (const std::string& l : t.report_lines) {
            const refinement_report_line r = read_refinement_report_line(l);
            // Lines without a positive value are passed over, so a batch without a reported error
            // shortens the series and leaves no zero in it. A zero would pull down the lowest mean
            // and feign a growth.
            if (!(r.value > 0)) continue;
            if (r.kind == refinement_report_line::spot_error) spot_errors.push_back(r.value);
            if (r.kind == refinement_report_line::spindle_error) spindle_errors.push_back(r.value);
        }
    const error_growth spot = judge_error_growth(spot_errors, error_growth_factor, smallest_grown_spot_error);
    const error_growth spindle =
        judge_error_growth(spindle_errors, error_growth_factor, smallest_grown_spindle_error);
    const bool spot_grown = spot.grown, spindle_grown = spindle.grown;
    if (!spot_grown && !spindle_grown) return;
    static const fortran_format line("(1X,A36,F8.2,'  ...',F8.2)");
    report.both("");
    report.warning("THE POSITION ERRORS GROW SEVERAL-FOLD OVER THE BATCHES:");
    if (spot_grown) report.both(line("SPOT POSITION ERROR (PIXELS)", spot.low, spot.high));
    if (spindle_grown) report.both(line("SPINDLE POSITION ERROR (DEGREES)", spindle.low, spindle.high));
    report.both(" THE CELL OR THE ORIENTATION OF XPARM.QEM FITS ONLY PART OF THE SWEEP.");
    std::string words;
    // Only what is not yet refined is advised. With REFINE(VIVOVADOD)= holding ORIENTATION but not
    // CELL, the words become CELL alone; with both present, only the advice to index again is
    // left.
    for (std::string_view w : {"CELL", "ORIENTATION"})
        if (set.refine_vivovadod.find(w) == std::string::npos) words += (words.empty() ? "" : " ") + std::string(w);
    if (!words.empty())
        report.both(" ADD " + words + " TO REFINE(VIVOVADOD)= OR INDEX FROM A LONGER SPOT_RANGE=,");
    else
        report.both(" INDEX FROM A LONGER SPOT_RANGE=,");
    report.both(" AND REPEAT VIVOVADOD.");
    report.both("");
}

// Batches whose refined geometry moves their reflections far from the indexing's predictions.
void warn_of_drifting_geometry(toolkit::report_sink& report, const toolkit::diffraction_parameters& indexing,
                               std::span<const formats::task_records> tasks)
{
    // Each task's batches beside the errors that their reports give, in sweep order.
    std::vector<const formats::task_batch*> batches;
    // Runs parallel to the batch list: entry i of both describes the same batch, so each turn of
    // the inner loop must add exactly one entry to each.
    std::vector<refined_errors> errors;
    for (const formats::task_records& t : tasks) {
        const std::vector<std::pair<std::int32_t, refined_errors>> reported = refined_errors_in(t.report_lines);
        for (const formats::task_batch& b : t.batches) {
            batches.push_back(&b);
            // The search runs from the back, so when several reports name the same first image the
            // last one counts.
            const auto it = std::find_if(reported.rbegin(), reported.rend(),
                                         [&b](const auto& r) { return r.first == b.first_frame; });
            // A batch without a report gets a default entry, because leaving it out would shift
            // the errors of all later batches.
            errors.push_back(it == reported.rend() ? refined_errors{} : it->second);
        }
    }
    // The first line returned is the headline and goes out as the warning; the others follow as
    // plain text. An empty list means that there is nothing to warn of.
    const std::vector<std::string> lines = geometry_drift_warning(indexing, batches, errors);
    if (lines.empty()) return;
    report.both("");
    report.warning(lines.front());
    for (std::size_t i = 1; i < lines.size(); ++i) report.both(lines[i]);
    report.both("");
}

// The batches that grew to hold enough strong reflections (fewer batches than planned), and
// those left with too few, which the batch reports name: one summary on standard output.
void report_sparse_batches(toolkit::report_sink& report, std::span<const formats::task_records> tasks,
                           std::span<const formats::task_batch* const> batches, std::int32_t planned)
{
    const std::int32_t count = static_cast<std::int32_t>(batches.size());
    // join_tasks has already refused more batches than planned and an empty run, so a difference
    // here can only mean grown batches, and the smallest and largest sizes below come from at
    // least one batch.
    if (count < planned) {
        std::size_t fewest = std::numeric_limits<std::size_t>::max(), most = 0;
        for (const formats::task_batch* b : batches) {
            fewest = std::min(fewest, b->scales.size());
            most = std::max(most, b->scales.size());
        }
        static const fortran_format grew("(' THE BATCHES GREW TO HOLD',I4,' INDEXED STRONG REFLECTIONS EACH:',I6,"
                                         "' BATCHES OF',I6,' TO',I6,' IMAGES INSTEAD OF',I6,'.')");
        report.both("");
        report.both(grew(enough_strong_reflections, count, static_cast<std::int64_t>(fewest),
                         static_cast<std::int64_t>(most), planned));
    }
    // The batch report's warning: its images and count, and in the next line the DELPHI= that
    // would serve where DELPHI= was given.
    constexpr std::string_view too_few = " !!! WARNING !!! THE IMAGES";
    // This text and the one above must match the batch report to the letter, leading blanks
    // included, since the lines are recognised by their beginning.
    constexpr std::string_view serving = "                 DELPHI=";
    std::vector<std::string> named;
    float delphi = 0;
    for (const formats::task_records& t : tasks)
        for (std::size_t i = 0; i < t.report_lines.size(); ++i) {
            const std::string& l = t.report_lines[i];
            long first = 0, last = 0, strong = 0;
            // All three numbers are needed: the first image, the last image and the count of
            // strong reflections. A line that starts alike but reads differently is passed over.
            if (l.rfind(too_few, 0) != 0 ||
                std::sscanf(l.c_str() + too_few.size(), "%ld ...%ld HOLD%ld", &first, &last, &strong) != 3)
                continue;
            static const fortran_format line("(5X,'IMAGES',I8,' ...',I8,I7,' INDEXED STRONG REFLECTIONS')");
            named.push_back(line(first, last, strong));
            float d = 0;
            // The DELPHI= line is looked for only directly behind its warning, and only if the
            // report goes on that far. One DELPHI= holds for the whole run, so the largest
            // proposal is kept: 5.0, 12.5 and 8.0 give 12.5. With none found, the value stays 0
            // and the advice is left out.
            if (i + 1 < t.report_lines.size() && t.report_lines[i + 1].rfind(serving, 0) == 0 &&
                std::sscanf(t.report_lines[i + 1].c_str() + serving.size(), "%f", &d) == 1)
                delphi = std::max(delphi, d);
        }
    if (named.empty()) return;
    static const fortran_format fewer("(' !!! WARNING !!!',I6,' BATCHES HOLD FEWER THAN THE',I4,"
                                      "' INDEXED STRONG REFLECTIONS THAT THEIR REFINEMENT AND PROFILES NEED:')");
    static const fortran_format more("(5X,'AND',I6,' MORE')");
    static const fortran_format advice("(' DELPHI=',F7.1,' WOULD SERVE THEM ALL; WITHOUT DELPHI= THE BATCHES GROW AS THEY NEED.')");
    // Limits the list, not the count: 13 sparse batches give ten lines and then AND 3 MORE.
    constexpr std::size_t most_named = 10;
    report.both("");
    report.both(fewer(static_cast<std::int64_t>(named.size()), enough_strong_reflections));
    for (std::size_t i = 0; i < std::min(named.size(), most_named); ++i) report.both(named[i]);
    if (named.size() > most_named) report.both(more(static_cast<std::int64_t>(named.size() - most_named)));
    if (delphi > 0) report.both(advice(delphi));
    report.both("");
}

// Works in a fixed order: all task files are read and checked before any data are combined, the
// profile report settles the spot shape before the header is filled, the reflections are written,
// and only then come the warnings, the timing and the removal of the task files. An error on the
// way therefore leaves the task files where they are.
void join_tasks(toolkit::report_sink& report, std::int32_t start_time, const std::string& version, std::int32_t images,
                std::int32_t batches, std::int32_t jobs, const control::job_parameter_set& set)
{
    static const fortran_format gap("(' MAXIMUM_IMAGE_GAP_FOR_ADDING_PARTIALS=',F8.1)");
    report.line("");
    report.line(gap(set.maximum_image_gap_for_adding_partials));

    const std::int32_t n = set.profile_grid_alpha_beta, ng = set.profile_grid_gamma;
    // The number of points of one profile, counted from the half-widths of the grid: 4 and 6 give
    // 9 * 9 * 13 = 1053. The reader of the task files gets it as well, so the settings must be
    // those with which the tasks ran.
    const std::int32_t m = (2 * n + 1) * (2 * n + 1) * (2 * ng + 1);

    // Every task's files, read whole; their reports are copied in task order.
    std::vector<formats::task_records> tasks;
    std::int32_t batch_count = 0, image_count = 0;
    for (std::int32_t t = 1; t <= jobs; ++t) {
        formats::task_read_result r = formats::read_task_files(t, m);
        if (r.status == formats::task_read_status::ok) {
            for (const std::string& l : r.records.report_lines) report.line(rtrim(l));
        } else if (r.status == formats::task_read_status::cannot_read) {
            unreadable(report, r.file);
        } else {
            report.fatal_lines(std::vector<std::string>{" !!! ERROR !!! DATA MISMATCH ON INPUT FILE(S)"});
        }
        batch_count += static_cast<std::int32_t>(r.records.batches.size());
        // Checked after each task, so that the file at which the count goes past the plan can be
        // named. The final check after the loop could no longer tell which task it was.
        if (batch_count > batches) unreadable(report, formats::task_files(t).bin1);
        // Each image has one entry in its batch's scales, so their number is the number of images.
        // The total must in the end equal the images of the run exactly, whereas the batches may
        // be fewer than planned.
        for (const formats::task_batch& b : r.records.batches) image_count += static_cast<std::int32_t>(b.scales.size());
        if (image_count > images) report.fatal_lines(std::vector<std::string>{" !!! ERROR !!! DATA MISMATCH ON INPUT FILE(S)"});
        tasks.push_back(std::move(r.records));
    }
    // Batches that grew to hold enough strong reflections are fewer than planned.
    if (batch_count < 1 || batch_count > batches || image_count != images)
        report.fatal_lines(std::vector<std::string>{" !!! ERROR !!! DATA MISMATCH ON INPUT FILE(S)"});

    // A task file with a value that no sound task writes is corrupted, and none of it is used.
    // The detector's segments are those of XPARM.QEM, which is read for the header below; while
    // it cannot be read, every segment number passes here and the header ends the join.
    const formats::geometry_file_result xparm = formats::read_geometry_file("XPARM.QEM");
    const std::int32_t segments = xparm ? static_cast<std::int32_t>(xparm.parameters.segments.size())
                                        : std::numeric_limits<std::int16_t>::max();
    for (std::int32_t t = 1; t <= jobs; ++t) {
        const formats::corrupted_value bad =
            formats::find_corrupted_value(t, tasks[static_cast<std::size_t>(t - 1)], segments);
        if (bad) report.fatal_lines(std::vector<std::string>{" !!! ERROR !!! CORRUPTED DATA ON FILE " + bad.file, bad.place});
    }

    // The batches in order, their profiles side by side with room for the run averages.
    std::vector<const formats::task_batch*> all;
    // These pointers lead into the records held by tasks, and they are used until the warnings at
    // the end. The vector must be complete before this loop and must not grow or be moved from
    // afterwards.
    for (const formats::task_records& t : tasks)
        for (const formats::task_batch& b : t.batches) all.push_back(&b);
    const std::size_t nb = all.size();
    // One column holds the 2 * m values of one of the nine profile positions. Position k of batch
    // b starts at (9 * b + k) * column, and its count stands at 9 * b + k; the last nine columns
    // and counts stay zero here.
    const std::size_t column = 2 * static_cast<std::size_t>(m);
    std::vector<float> profiles((9 * nb + 9) * column, 0.0f), counts(9 * nb + 9, 0.0f);
    std::vector<float> delta_b(nb), delta_r(nb);
    std::array<float, 9> position_x{}, position_y{};
    float mean_b = 0, mean_r = 0;
    std::int32_t shaped = 0;
    for (std::size_t b = 0; b < nb; ++b) {
        const formats::batch_profile_record& p = all[b]->profiles;
        // The record is copied whole, so it must hold no more than nine columns, or it would run
        // into the place of the next batch.
        std::copy(p.profiles.begin(), p.profiles.end(), profiles.begin() + static_cast<std::ptrdiff_t>(9 * b * column));
        for (std::size_t k = 0; k < 9; ++k) counts[9 * b + k] = p.occupancy[k];
        // There is one set of positions for the whole report: each batch overwrites it, and that
        // of the last batch remains.
        position_x = p.x;
        position_y = p.y;
        delta_b[b] = p.delta_b;
        delta_r[b] = p.delta_r;
        if (p.sigma_b > smallest_spot_shape && p.sigma_r > smallest_spot_shape) {
            ++shaped;
            mean_b += p.sigma_b;
            mean_r += p.sigma_r;
        }
    }
    // With one batch the sum is already the mean, and with none the two values stay 0 and no
    // division by zero takes place.
    if (shaped > 1) {
        mean_b /= static_cast<float>(shaped);
        mean_r /= static_cast<float>(shaped);
    }

    // The reference-profile report; it may replace the two means.
    const profile_report_setup prs{static_cast<std::int32_t>(nb), n, ng, set.relrad, set.relbet, set.cut,
                                   delta_b, delta_r, position_x, position_y};
    spot_shape_esd esd{mean_b, mean_r};
    for (const std::string& l : profcor(prs, profiles, counts, esd)) report.line(l);

    // The geometry of the header.
    if (!xparm) report.fatal(formats::geometry_file_refusal(xparm, "CANNOT READ XPARM.QEM"));

    // VIVOVADOD.HKL: the header and the merged reflection parts of all batches.
    formats::vivovadod_hkl_header header;
    header.date = toolkit::date_text();
    header.version = version;
    header.name_template = set.name_template;
    header.geometry = xparm.parameters;
    // Taken from esd and not from the means above, because profcor may have changed it; the header
    // must therefore be filled after the profile report.
    header.beam_divergence_esd = esd.sigma_b;
    header.reflecting_range_esd = esd.sigma_r;
    header.profile_fitting = set.profile_fitting != 0;
    header.minpk = set.minpk;
    header.cut = set.cut;
    header.maxgap = set.maximum_image_gap_for_adding_partials;
    header.variance_model = {static_cast<float>(hkl_variance_model.a), static_cast<float>(hkl_variance_model.b)};
    header.detector = set.detector;
    std::vector<formats::batch_geometry_record> geometry;
    std::vector<std::int32_t> part_counts;
    std::vector<formats::integrate_reflection_record> parts;
    // The reflection parts of all batches are laid end to end, and part_counts tells where each
    // batch ends. With counts of 120, 95 and 110, the second batch has the entries 120 to 214.
    // Geometry and counts must keep the same batch order.
    for (const formats::task_batch* b : all) {
        geometry.push_back(b->geometry);
        part_counts.push_back(static_cast<std::int32_t>(b->reflections.size()));
        parts.insert(parts.end(), b->reflections.begin(), b->reflections.end());
    }
    merge_report merged;
    try {
        merged = write_integrated_reflections("VIVOVADOD.HKL", header, {geometry, part_counts, parts});
    } catch (const fatal_error& e) {
        // The lines of the error are passed on through the report, so that a failure to write ends
        // the join in the same way as the checks above.
        report.fatal_lines(e.lines());
    }
    for (const std::string& l : merged.table) report.line(l);
    for (const std::string& l : merged.saved) report.both(l);
    // From here on the reflections are already written. The checks only read the records and the
    // settings, and what they find is a warning that neither changes the data nor stops the join.
    warn_of_unread_images(report, all, set);
    warn_of_foreign_geometry(report, xparm.parameters, set);
    warn_of_contradicted_spot_shape(report, set, strong_reflection_spot_shape(tasks));
    warn_of_growing_errors(report, tasks, set);
    warn_of_drifting_geometry(report, xparm.parameters, tasks);
    report_sparse_batches(report, tasks, all, batches);

    // Timing of the step and of every task.
    static const fortran_format total("(' total elapsed wall-clock time for VIVOVADOD',F10.1,' sec')");
    static const fortran_format task_line("(I4,F14.1,F24.1)");
    const double elapsed = static_cast<double>(toolkit::elapsed_ms(start_time, toolkit::wall_clock_ms())) / 1000.0;
    report.both("");
    report.both(total(elapsed));
    report.both("");
    report.both(" TASK     cpu time (sec)    elapsed wall-clock time (sec)");
    for (std::size_t t = 0; t < tasks.size(); ++t)
        report.both(task_line(static_cast<std::int32_t>(t + 1), tasks[t].cpu_seconds, tasks[t].wall_seconds));

    // Only now that VIVOVADOD.HKL and the report are complete do the task files go.
    for (std::int32_t t = 1; t <= jobs; ++t) formats::remove_task_files(t);
}

}  // namespace

// Cuts the series into up to five runs of consecutive batches and compares the lowest with the
// highest mean. Means of runs are used so that a single bad batch does not decide, and the scatter
// inside the runs tells how large a difference chance alone would give.
error_growth judge_error_growth(std::span<const float> errors, float factor, float floor)
{
    error_growth g;
    const std::size_t n = errors.size();
    // Each run gets at least two errors, as one alone shows no scatter. Fewer than four errors do
    // not make two runs, and the default result is returned.
    const std::size_t runs = std::min<std::size_t>(5, n / 2);
    if (runs < 2) return g;
    // Runs of consecutive batches, the first ones one batch shorter than the rest.
    std::vector<double> mean(runs, 0.0);
    std::vector<std::size_t> size(runs, n / runs);
    // The remainder goes to the last runs, one each: 13 errors make five runs of 2, 2, 3, 3 and 3.
    for (std::size_t r = runs - n % runs; r < runs; ++r) ++size[r];
    double scatter = 0;
    for (std::size_t r = 0, at = 0; r < runs; at += size[r], ++r) {
        for (std::size_t i = at; i < at + size[r]; ++i) mean[r] += errors[i];
        mean[r] /= static_cast<double>(size[r]);
        for (std::size_t i = at; i < at + size[r]; ++i) scatter += (errors[i] - mean[r]) * (errors[i] - mean[r]);
    }
    // The scatter is taken about each run's own mean, so differences between the runs do not enter
    // it. One degree of freedom is spent on each mean; as n is at least twice the number of runs,
    // the divisor is at least 2.
    const double sd = std::sqrt(scatter / static_cast<double>(n - runs));
    // The two runs may lie anywhere in the sweep; their order is not compared.
    const std::size_t lo = static_cast<std::size_t>(std::min_element(mean.begin(), mean.end()) - mean.begin());
    const std::size_t hi = static_cast<std::size_t>(std::max_element(mean.begin(), mean.end()) - mean.begin());
    g.low = static_cast<float>(mean[lo]);
    g.high = static_cast<float>(mean[hi]);
    const double standard_error = sd * std::sqrt(1.0 / static_cast<double>(size[lo]) + 1.0 / static_cast<double>(size[hi]));
    // All three conditions must hold: size, ratio and significance. Errors of 0.4, 0.6, 1.9 and
    // 2.1 with factor 3 and floor 1 give means of 0.5 and 2.0, a deviation of 0.14 and a standard
    // error of 0.14. Then 2.0 reaches both 1 and 1.5, and the difference of 1.5 exceeds 0.42, so
    // the errors have grown.
    g.grown = mean[hi] >= floor && mean[hi] >= factor * mean[lo] && mean[hi] - mean[lo] > 3 * standard_error;
    return g;
}

void join_integration_tasks(toolkit::report_sink& report, std::int32_t start_time, const std::string& version,
                            std::int32_t images, std::int32_t batches, std::int32_t jobs,
                            const control::job_parameter_set& set)
{
    // The whole join runs inside the guard and not only the writing, since the warnings and the
    // timing come after VIVOVADOD.HKL is written and an error there must be covered too.
    removing_reflections_on_error([&] { join_tasks(report, start_time, version, images, batches, jobs, set); });
}

// The name must stay the same as the one join_tasks gives to write_integrated_reflections, or the
// guard would watch over a file that the join does not write.
void removing_reflections_on_error(const std::function<void()>& work) { toolkit::removing_on_error("VIVOVADOD.HKL", work); }

}  // namespace qem::integration
