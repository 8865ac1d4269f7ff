// The report sections of the VAZADU step driver.
#include "indexing/vazadu_report.hpp"

#include <cmath>
#include <vector>

#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/text.hpp"

namespace qem::indexing {

namespace {

using toolkit::fortran_format;

// Separates blocks rather than ending them: nothing is added while out is empty, so the first
// block gets no empty line above it and the last one leaves no newline behind.
void new_line(std::string& out)
{
    if (!out.empty()) out += '\n';
}

}  // namespace

// Splits the text at newlines and sends each piece to the report, and to the console as well when
// asked. A newline is a separator here, so "a\n" gives the line "a" and then an empty line, and an
// empty text still gives one empty line. Callers that hold an optional text must test it for empty
// first if they want no output.
void put_block(toolkit::report_sink& report, std::string_view text, bool console)
{
    std::size_t pos = 0;
    for (;;) {
        const std::size_t end = text.find('\n', pos);
        // At the last piece end is npos, and end - pos would then be a meaningless length, so the
        // rest of the text is taken explicitly.
        const std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (console)
            report.both(line);
        else
            report.line(line);
        // The test comes after the output so that the piece behind the last newline is written
        // too, even when it is empty.
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
}

// Ends the step's report with the return code of the refinement. fatal_lines takes a block of
// lines, hence the array with a single element.
void refinement_failed(toolkit::report_sink& report, std::int32_t status)
{
    std::string line = " !!! ERROR IN REFINE !!! RETURN CODE IS IER=";
    toolkit::put_i(line, status, 4);
    const std::string lines[] = {line};
    report.fatal_lines(lines);
}

// Builds the echo of the input in a fixed order: head, one block per segment, geometry, then one
// line per excluded resolution range. The arguments are matched to the edit descriptors by
// position alone, so a change in a format needs the same change in its call. The formats are
// static and therefore built only on the first call.
std::string format_input_parameters(const vazadu_arguments& a, std::string_view date)
{
    static const fortran_format head(
        "(/,' ***** VAZADU ***** (VERSION ',A,')  ',A11,/,/,' INPUT PARAMETER VALUES',/,"
        "' ----------------------',/,' NAME_TEMPLATE_OF_DATA_FRAMES=',A,/,' STARTING_ANGLE=',F14.4,"
        "'     STARTING_FRAME=',I8,/,' NX=',I6,'  NY=',I6,'    QX=',F10.6,'  QY=',F10.6,/,"
        "' DIRECTION_OF_DETECTOR_X-AXIS=',3F10.5,/,' DIRECTION_OF_DETECTOR_Y-AXIS=',3F10.5,/,"
        "' DETECTOR_DISTANCE=',F10.3,/,' ORGX=',F10.2,'  ORGY=',F10.2,/,' NUMBER OF DETECTOR SEGMENTS',I4)");
    static const fortran_format segment(
        "(' SEGMENT=',4I5,'  ! x1,x2,y1,y2 (pixel units)',/,'    SEGMENT_ORGX=',F10.2,'   SEGMENT_ORGY=',F10.2,/,"
        "'    SEGMENT_DISTANCE=',F9.2,/,'    DIRECTION_OF_SEGMENT_X-AXIS=',3F10.6,/,"
        "'    DIRECTION_OF_SEGMENT_Y-AXIS=',3F10.6)");
    static const fortran_format geometry(
        "(' X-RAY_WAVELENGTH=',F15.6,/,' INCIDENT_BEAM_DIRECTION=',3F10.6,/,' ROTATION_AXIS=',3F10.6,/,"
        "' OSCILLATION_RANGE=',F10.4,/,' INDEX_MAGNITUDE=',I4,'    INDEX_ERROR=',F8.3,'    INDEX_QUALITY=',F6.2,/,"
        "' RGRID=',ES12.3,' (1/A; <=0 QEM computes a default)',/,' SEPMIN=',F6.2,'    CLUSTER_RADIUS=',F6.2,/,"
        "' MAXIMUM_ERROR_OF_SPOT_POSITION=',F6.1,/,' MAXIMUM_ERROR_OF_SPINDLE_POSITION=',F6.1,/,"
        "' MINIMUM_FRACTION_OF_INDEXED_SPOTS=',F6.2,/,' TRUSTED_REGION=',2F6.2,/,"
        "' INCLUDE_RESOLUTION_RANGE= ',2F10.3)");
    static const fortran_format exclude("(' EXCLUDE_RESOLUTION_RANGE= ',2F10.3)");

    // Only the first six elements are printed: 0 to 2 are the detector X-axis and 3 to 5 the
    // Y-axis.
    const toolkit::matrix3& ed = a.geometry.detector_axes;
    // The head prints the date through A11, so it is brought to that width beforehand.
    const std::string date11 = fixed(date, 11);
    // The version and the template are fixed-length texts of 40 and 512 characters; without rtrim
    // their padding would stand before the closing parenthesis and at the end of the template
    // line.
    std::string out = head(rtrim(a.version), date11, rtrim(a.name_template),
                           a.geometry.starting_angle, a.geometry.starting_frame, a.geometry.nx, a.geometry.ny, a.geometry.qx, a.geometry.qy, ed[0], ed[1], ed[2], ed[3],
                           ed[4], ed[5], a.geometry.distance, a.geometry.orgx, a.geometry.orgy, static_cast<std::int32_t>(a.geometry.segments.size()));
    // The head has already given the number of segments, so with an empty list the report shows 0
    // there and goes straight on to the geometry block.
    for (const toolkit::segment_parameters& s : a.geometry.segments) {
        new_line(out);
        segment.append(out, s.x1, s.x2, s.y1, s.y2, s.orgx, s.orgy, s.distance, s.axes[0],
                       s.axes[1], s.axes[2], s.axes[3], s.axes[4], s.axes[5]);
    }
    new_line(out);
    geometry.append(out, a.geometry.wavelength, a.geometry.incident_beam[0], a.geometry.incident_beam[1], a.geometry.incident_beam[2], a.geometry.rotation_axis[0],
                    a.geometry.rotation_axis[1], a.geometry.rotation_axis[2], a.geometry.oscillation_range, a.index_magnitude, a.index_error,
                    a.index_quality, a.rgrid, a.sepmin, a.cluster_radius, a.max_error_spot, a.max_error_spindle,
                    a.min_fraction_indexed, a.trusted_inner, a.trusted_outer, a.include_resolution[0],
                    a.include_resolution[1]);
    for (const resolution_limits& r : a.exclude_resolution) {
        new_line(out);
        exclude.append(out, r.first, r.second);
    }
    return out;
}

// Has three outcomes. A space group of 0 or less gives the line for an unknown cell, whatever the
// cell holds; otherwise the number and constants are printed, followed by the axes only if
// origin_flag is 1.
std::string format_given_cell(const given_cell& g)
{
    if (g.space_group <= 0) {
        static const fortran_format unknown("(' SPACE GROUP AND CELL PARAMETERS ARE UNKNOWN',/)");
        return unknown();
    }
    static const fortran_format cell("(' SPACE_GROUP_NUMBER=',I5,/,' UNIT_CELL_CONSTANTS=',3F9.2,3F8.3)");
    static const fortran_format axes(
        "(' UNIT_CELL_A-AXIS=',3F10.3,/,' UNIT_CELL_B-AXIS=',3F10.3,/,' UNIT_CELL_C-AXIS=',3F10.3,/)");
    std::string out = cell(g.space_group, g.cell[0], g.cell[1], g.cell[2], g.cell[3], g.cell[4], g.cell[5]);
    // The direct axes are read only under this flag. The cell text ends without a newline, so one
    // is added before the A-axis line.
    if (g.origin_flag == 1) {
        const toolkit::cell_basis r = direct_axes_rows(g.direct_axes);
        out += '\n';
        axes.append(out, r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8]);
    }
    return out;
}

// Lists the spots kept for indexing against those counted, then one SPOT_RANGE line per range.
// With no ranges the heading stands alone.
std::string format_spot_count(std::size_t stored, std::size_t counted, std::span<const frame_range> spot_ranges)
{
    static const fortran_format head(
        "(/,' AUTOINDEXING IS BASED ON',I7,' OUT OF ',I7,' SPOTS',/,"
        "' WITHIN THE ALLOWED RESOLUTION RANGES OF THE FOLLOWING DATA IMAGES:')");
    static const fortran_format range("(' SPOT_RANGE=',2I8)");
    std::string out = head(stored, counted);
    for (const frame_range& r : spot_ranges) {
        out += '\n';
        range.append(out, r.first, r.last);
    }
    return out;
}

// The two leading newlines become two empty lines when put_block splits the text. The view refers
// to a string literal, so it stays valid for the whole run; the same holds for the other headings
// below.
std::string_view subtree_heading()
{
    return "\n\n ***** REFINED SOLUTION BASED ON INDEXED REFLECTIONS IN SUBTREE # 1 *****";
}

// Reports one refined solution from three sources: the fit statistics from r, the cell and
// orientation from s, and the beam, axis and detector values from g. All three must belong to the
// same refinement. r.status is printed as the number of indexed spots, so a result whose status is
// an error code belongs in refinement_failed instead.
std::string format_refined_values(const toolkit::refinement_result& r, std::string_view job, const vazadu_geometry& g,
                                  const crystal_solution& s)
{
    static const fortran_format f(
        "(/,' REFINED VALUES OF DIFFRACTION PARAMETERS DERIVED FROM',I10,' INDEXED SPOTS',/,"
        "' REFINED PARAMETERS:  ',A,/,' STANDARD DEVIATION OF SPOT    POSITION (PIXELS) ',F8.2,/,"
        "' STANDARD DEVIATION OF SPINDLE POSITION (DEGREES)',F8.2,/,' SPACE GROUP NUMBER   ',I4,/,"
        "' UNIT CELL PARAMETERS ',3F10.3,3F8.3,/,' REC. CELL PARAMETERS ',3F10.6,3F8.3,/,"
        "' COORDINATES OF UNIT CELL A-AXIS',3F10.3,/,' COORDINATES OF UNIT CELL B-AXIS',3F10.3,/,"
        "' COORDINATES OF UNIT CELL C-AXIS',3F10.3,/,' CRYSTAL MOSAICITY (DEGREES)',F10.3,/,"
        "' LAB COORDINATES OF ROTATION AXIS',3F10.6,/,' DIRECT BEAM COORDINATES (REC. ANGSTROEM) ',3F12.6,/,"
        "' DETECTOR COORDINATES (PIXELS) OF DIRECT BEAM ',2F10.2,/,"
        "' DETECTOR ORIGIN (PIXELS) AT                  ',2F10.2,/,"
        "' CRYSTAL TO DETECTOR DISTANCE (mm)   ',F10.2,/,' LAB COORDINATES OF DETECTOR X-AXIS',3F10.6,/,"
        "' LAB COORDINATES OF DETECTOR Y-AXIS',3F10.6,/)");
    const toolkit::cell_constants& rc = s.reciprocal_cell;
    // The solution holds the reciprocal cell; the direct constants are derived from it here, so
    // the two cell lines of the report cannot disagree.
    const toolkit::cell_constants c = toolkit::invert_cell(rc).cell;
    // The rows of the inverse are the cell axes A, B and C, printed three numbers to a line in
    // that order.
    const toolkit::cell_basis a = direct_axes_rows(direct_axes(s).inverse);
    // The point where the direct beam meets the detector is computed from the current geometry and
    // printed apart from ORGX and ORGY, the detector origin.
    const toolkit::pixel_position beam = direct_beam(g);
    const toolkit::matrix3& ed = g.experiment.detector_axes;
    return f(r.status, rtrim(job), r.rms_position, r.rms_phi, s.space_group, c[0], c[1], c[2], c[3], c[4], c[5], rc[0],
             rc[1], rc[2], rc[3], rc[4], rc[5], a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], g.mosaicity,
             g.experiment.rotation_axis[0], g.experiment.rotation_axis[1], g.experiment.rotation_axis[2], g.experiment.incident_beam[0], g.experiment.incident_beam[1], g.experiment.incident_beam[2], beam.x, beam.y,
             g.experiment.orgx, g.experiment.orgy, g.experiment.distance, ed[0], ed[1], ed[2], ed[3], ed[4], ed[5]);
}

// Writes one block per segment of the geometry, which alone sets the number of blocks. The
// statistics and the job texts may be shorter lists. Without segments the result is empty.
std::string format_segment_blocks(const toolkit::refinement_result& r, std::span<const std::string> segment_jobs,
                                  const vazadu_geometry& g)
{
    static const fortran_format f(
        "(' REFINED PARAMETERS FOR SEGMENT #',I5,' :: ',A,/,'  NUMBER OF REFLECTIONS RECORDED BY SEGMENT ',I10,/,"
        "'  STANDARD DEVIATION OF SPOT    POSITION (PIXELS) ',2F8.2,/,"
        "'  STANDARD DEVIATION OF SPINDLE POSITION (DEGREES)',F8.2,/,'  SEGMENT ORIGIN (PIXELS) AT       ',2F10.2,/,"
        "'  SEGMENT DISTANCE TO DETECTOR ORIGIN (mm) ',F10.2,/,"
        "'  DETECTOR SYSTEM COORDINATES OF SEGMENT X-AXIS',3F10.6,/,"
        "'  DETECTOR SYSTEM COORDINATES OF SEGMENT Y-AXIS',3F10.6)");
    std::string out;
    for (std::size_t j = 0; j < g.segments.size(); ++j) {
        const toolkit::segment_geometry_record& s = g.segments[j];
        // A segment without an entry is reported with zeros, and below with count 0 and an empty
        // job text, instead of reading past the end of the shorter list.
        const std::array<float, 3> rms = j < r.segment_rms.size() ? r.segment_rms[j] : std::array<float, 3>{};
        const std::int32_t count = j < r.segment_count.size() ? r.segment_count[j] : 0;
        const std::string_view job = j < segment_jobs.size() ? rtrim(segment_jobs[j]) : std::string_view();
        new_line(out);
        // Segments are numbered from 1 in the report, so j = 0 appears as segment 1. The first two
        // rms values go to the spot position in pixels, the third to the spindle position in
        // degrees.
        f.append(out, static_cast<std::int32_t>(j + 1), job, count, rms[0], rms[1], rms[2], s.orgxs, s.orgys, s.fs,
                 s.eds[0], s.eds[1], s.eds[2], s.eds[3], s.eds[4], s.eds[5]);
    }
    return out;
}

// Returns an empty text when there is nothing to warn about, so the caller has to check before
// printing.
std::string format_convergence_warning(float shift)
{
    // The limit itself still counts as converged: 0.001 gives no warning, 0.002 does. Written as a
    // negation, the test also returns empty for a NaN shift.
    if (!(shift > 0.001f)) return {};
    static const fortran_format f(
        "(/,' !!! WARNING !!! REFINEMENT DID NOT CONVERGE',/,16X,' LAST CORRECTION SHIFT WAS ',ES9.1,"
        "' (should be <',ES9.1,')')");
    return f(shift, 0.001);
}

// Here r.status is the number of spots indexed, set against the number selected, followed by the
// two reasons for rejection.
std::string format_indexing_summary(std::int32_t space_group, const toolkit::spot_indexing_result& r,
                                    std::size_t selected)
{
    static const fortran_format f(
        "(/,' ***** INDEXING OF OBSERVED SPOTS IN SPACE GROUP #',I4,' *****',/,I10,' OUT OF',I10,' SPOTS INDEXED.',/,"
        "I9,' REJECTED REFLECTIONS (REASON: OVERLAP)',/,"
        "I9,' REJECTED REFLECTIONS (REASON: TOO FAR FROM IDEAL POSITION)',/,"
        "' EXPECTED ERROR IN SPINDLE  POSITION',F10.3,' DEGREES',/,"
        "' EXPECTED ERROR IN DETECTOR POSITION',F10.2,' PIXELS',/)");
    // The two detector components are combined into one distance: 0.3 and 0.4 pixels give 0.5. The
    // third component is an angle in degrees and is reported separately.
    const double position = std::sqrt(double(r.rms[0]) * r.rms[0] + double(r.rms[1]) * r.rms[1]);
    return f(space_group, r.status, selected, r.overlapped, r.unmatched, r.rms[2], position);
}

std::string_view reduced_cell_solution_heading()
{
    return "\n\n ***** REFINED SOLUTION IN SPACE GROUP P1 (#1) BASED ON THE REDUCED CELL *****";
}

std::string_view start_of_integration_heading()
{
    return "\n ***** DIFFRACTION PARAMETERS USED AT START OF INTEGRATION *****";
}

// The flag chooses between a solution that started from given basis vectors and one that started
// from cell constants only.
std::string_view given_solution_heading(bool basis_vectors_given)
{
    return basis_vectors_given ? "\n\n ***** REFINED SOLUTION BASED ON GIVEN BASIS VECTORS AND SPACE GROUP *****"
                               : "\n\n ***** REFINED SOLUTION BASED ON GIVEN CELL CONSTANTS AND SPACE GROUP *****";
}

std::string insufficient_fraction_line(float min_fraction)
{
    std::string line = " !!! ERROR !!! INSUFFICIENT PERCENTAGE (<";
    // The fraction becomes a whole percentage, 0.5 giving 50. Rounding to nearest keeps a product
    // just below a whole number from losing one per cent.
    toolkit::put_i(line, std::lround(100.0f * min_fraction), 3);
    line += "%) OF INDEXED REFLECTIONS";
    return line;
}

// Puts the reason for the rejection above the fixed advice on how to go on. The reason may itself
// span several lines, as the one from format_undetermined_cell does, but should not end in a
// newline, since each advice line brings its own in front.
std::string format_acceptance_failure(std::string_view first_line)
{
    static constexpr std::string_view advice[] = {
        " AUTOMATIC DATA PROCESSING STOPPED. AS THE CRITERIA FOR A GOOD",
        " SOLUTION ARE RATHER STRICT, YOU MAY CHOOSE TO CONTINUE DATA",
        " PROCESSING AFTER CHANGING THE \"JOB=\"-CARD IN \"QEM.INP\" TO",
        " \"JOB= ZARUZO VIVOVADOD VODIDAZ\".",
        " IF THE BEST SOLUTION IS REALLY NONSENSE YOU SHOULD FIRST HAVE",
        " A LOOK AT THE ASCII-FILE \"SPOT.QEM\". THIS FILE CONTAINS THE",
        " INITIAL SPOT LIST SORTED IN DECREASING SPOT INTENSITY. SPOTS",
        " NEAR THE END OF THE FILE MAY BE ARTEFACTS THAT CAN BE ERASED.",
        " ALTERNATIVELY YOU MAY TRY DIFFERENT VALUES FOR \"INDEX_ORIGIN\"",
        " AS SUGGESTED IN THE ABOVE LISTING.",
        " IF THE CRYSTAL HAS SLIPPED AT THE BEGINNING OF DATA COLLECTION",
        " YOU MAY CHOOSE TO SKIP SOME OF THE FIRST FRAMES BY CHANGING ",
        " THE \"DATA_RANGE=\" IN FILE \"QEM.INP\" AND START ALL OVER AGAIN.",
    };
    std::string out(first_line);
    for (std::string_view l : advice) {
        out += '\n';
        out += l;
    }
    out += '\n';  // the empty line after the block
    return out;
}

// Builds a four-line reason and hands it to format_acceptance_failure, so this rejection ends with
// the same advice as the others.
std::string format_undetermined_cell(float deviation, float accepted, float sweep, float advised,
                                     std::int32_t first_frame, std::int32_t last_frame)
{
    static const toolkit::fortran_format f(
        "(' !!! ERROR !!! THE SPOTS FOR INDEXING DO NOT FIX THE CELL: A CELL CONSTANT HAS A STANDARD',/,"
        "' DEVIATION OF',F7.2,' %, MORE THAN THE',F5.2,' % ACCEPTED. THE SPOTS COVER',F7.1,' DEGREES OF',/,"
        "' ROTATION; A CELL THAT THEY DO NOT FIX MAY BE SEVERAL PER CENT OFF, ABOVE ALL IN ELECTRON',/,"
        "' DIFFRACTION. INDEX ON SPOTS OF ABOUT',F7.1,' DEGREES, FOR EXAMPLE  SPOT_RANGE=',I6,I6)");
    // deviation and accepted are fractions and are printed as percentages: 0.04 against 0.03 reads
    // 4.00 % and 3.00 %. The temporary text lives until the call returns, and the callee copies
    // it.
    return format_acceptance_failure(f(100.0f * deviation, 100.0f * accepted, sweep, advised, first_frame, last_frame));
}

// Announces a basis search with the lowered values; again adds the word that marks a repeated
// search. The text prints spacing first although it is the third parameter.
std::string format_lowered_search(float sepmin, float cluster_radius, float spacing, bool again)
{
    static const toolkit::fortran_format f(
        "(/,' ROWS OF SPOTS ABOUT',F6.2,' PIXELS APART: THE LATTICE BASIS IS DETERMINED',A,' WITH',/,"
        "' SEPMIN=',F6.2,'    CLUSTER_RADIUS=',F6.2)");
    return f(spacing, again ? " AGAIN" : "", sepmin, cluster_radius);
}

// Only reports the windows; the caller has already cut them.
std::string format_cut_indexing_windows(float sepmin, float position, float spindle, float given_position,
                                        float given_spindle)
{
    static const toolkit::fortran_format f(
        "(/,' THE INDEXING WINDOWS ARE CUT TO HALF THE SPOT SEPARATION SEPMIN=',F6.2,' (PIXELS):',/,"
        "' MAXIMUM_ERROR_OF_SPOT_POSITION=',F6.2,' (PIXELS)   INSTEAD OF',F6.2,/,"
        "' MAXIMUM_ERROR_OF_SPINDLE_POSITION=',F6.2,' (DEGREES) INSTEAD OF',F6.2)");
    // The order differs from the parameter list because each line pairs the value in use with the
    // given one. All are floats, so the compiler would not notice a swap.
    return f(sepmin, position, given_position, spindle, given_spindle);
}

// The text says that XPARM.QEM and SPOT.QEM have been written, so it may be issued only after both
// files are in place.
std::string format_doubtful_basis(bool augmented, float sepmin, float cluster_radius, float spacing,
                                  float suggested_sepmin, float suggested_radius)
{
    std::string out = " !!! ERROR !!! THE LATTICE BASIS MAY BE WRONG\n";
    out += augmented ? " THE BASIS WAS AUGMENTED BY MERGED SUBTREES OF DIFFERENCE VECTOR CLUSTERS\n"
                     : " SUBTREES OF DIFFERENCE VECTOR CLUSTERS COULD NOT BE MERGED\n";
    static const toolkit::fortran_format used("(' (SEE \"merged subtrees\" IN VAZADU.LP) WITH SEPMIN=',F6.2,"
                                              "' AND CLUSTER_RADIUS=',F6.2,'.')");
    out += used(sepmin, cluster_radius);
    out += '\n';
    // A spacing of 0 or less means that no row distance is known. The suggested values are then
    // ignored and the advice names the two keywords without numbers.
    if (spacing > 0) {
        static const toolkit::fortran_format advice(
            "(' ROWS OF SPOTS ARE ABOUT',F6.2,' PIXELS APART. SET SMALLER VALUES IN \"QEM.INP\",',/,"
            "' FOR EXAMPLE  SEPMIN=',F6.2,'  CLUSTER_RADIUS=',F6.2,', AND REPEAT THE \"VAZADU\"-STEP.')");
        out += advice(spacing, suggested_sepmin, suggested_radius);
    } else {
        out += " SET SMALLER VALUES OF SEPMIN= AND CLUSTER_RADIUS= IN \"QEM.INP\" AND REPEAT THE \"VAZADU\"-STEP.";
    }
    // The final newline gives an empty line after the block when put_block prints it.
    out += "\n XPARM.QEM AND SPOT.QEM HAVE BEEN WRITTEN WITH THIS SOLUTION.\n";
    return out;
}

}  // namespace qem::indexing
