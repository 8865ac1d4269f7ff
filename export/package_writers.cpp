// Writing the reflections in the layouts of the refinement packages.
#include "export/package_writers.hpp"

#include <algorithm>
#include <cmath>

#include "toolkit/atomic_file.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/text.hpp"

namespace qem::exporter {

namespace {

// Undoes the mapping into the asymmetric unit with the operator number and sign in the fourth key
// element. cns_file and shelx_file write these indices; xtalview_file and ccp4_file write the
// asymmetric unit's indices straight from the key.
toolkit::miller_index observed(const export_symmetry& sym, const hkl_key& k)
{
    return toolkit::observed_indices(sym.operators, sym.inverse, {k[0], k[1], k[2], k[3]});
}

void count(package_file& out, std::int16_t test)
{
    if (test == 1)
        ++out.test;
    else
        ++out.working;
}

// The two Friedel slots of a merged unique reflection, filled from its first and its last
// record (the last one standing when both carry the same sign).
struct friedel_slots {
    // A sigma of -1 marks an empty slot, so ccp4_file can tell a missing mate from one with a
    // value of zero.
    float i[2] = {0, 0}, sigi[2] = {-1, -1}, f[2] = {0, 0}, sigf[2] = {-1, -1};  // [0] +, [1] -
};

// A group of one record has FIRST equal to LAST: the same slot is filled twice and the other stays
// empty. Records between the first and the last are not looked at, so the groups must be merged to
// at most one record per sign.
friedel_slots slots_of(const export_reflection_table& t, std::size_t u)
{
    friedel_slots s;
    for (std::int32_t r : {t.first[u], t.last[u]}) {
        const auto ri = static_cast<std::size_t>(r);
        const int slot = t.hkls[ri][3] < 0 ? 1 : 0;
        s.i[slot] = t.iobs[ri];
        s.sigi[slot] = t.sigi[ri];
        s.f[slot] = t.f[ri];
        s.sigf[slot] = t.sigf[ri];
    }
    return s;
}

// A blank-separated I5 field holds -999...9999.
bool fits_five_columns(std::int32_t x) { return x >= -999 && x <= 9999; }

// CNS reads its records word by word: an index as I5 while a blank still leads it, wider
// (a blank and I6, enough for any key) where it would run into the field before.
void put_cns_indices(std::string& s, const toolkit::miller_index& h)
{
    // 123 goes out as two blanks and the digits, and -999 still has one blank before it. -1000
    // would fill all five columns and join the field to its left, so it takes the wider form.
    s += " INDEx";
    for (const std::int32_t x : h) {
        if (fits_five_columns(x)) {
            toolkit::put_i(s, x, 5);
        } else {
            s += ' ';
            toolkit::put_i(s, x, 6);
        }
    }
}

}  // namespace

package_file cns_file(const export_symmetry& sym, std::int32_t friedel, const export_reflection_table& t)
{
    package_file out;
    std::string& s = out.text;
    // The count has to match the records written below, which it does only once
    // french_wilson_amplitudes has set SIGF and NSUSP for this table.
    s += " NREFlection=" + std::to_string(t.nrec - t.nsusp) + "\n";
    s += friedel == 1 ? " ANOMalous=TRUE\n" : " ANOMalous=FALSe\n";
    s += " DECLare NAME=FOBS  DOMAin=RECIprocal   TYPE=REAL END\n";
    s += " DECLare NAME=SIGMA DOMAin=RECIprocal   TYPE=REAL END\n";
    // The same condition chooses the record format in the loop, so TEST is declared exactly when
    // the records carry it.
    if (t.ntest > 0) s += " DECLare NAME=TEST  DOMAin=RECIprocal   TYPE=INTE END\n";
    static const toolkit::fortran_format with_test("(' FOBS=',G12.4,' SIGMA=',G12.4,' TEST=',I2)");
    static const toolkit::fortran_format without_test("(' FOBS=',G12.4,' SIGMA=',G12.4)");
    for (std::size_t u = 0; u < static_cast<std::size_t>(t.nuni); ++u)
        for (std::int32_t r = t.first[u]; r <= t.last[u]; ++r) {
            const auto ri = static_cast<std::size_t>(r);
            // Leaves out records without an amplitude, before they are counted for either set.
            if (!(t.sigf[ri] > 0)) continue;
            count(out, t.test[u]);
            put_cns_indices(s, observed(sym, t.hkls[ri]));
            if (t.ntest > 0)
                with_test.append(s, t.f[ri], t.sigf[ri], t.test[u]);
            else
                without_test.append(s, t.f[ri], t.sigf[ri]);
            s += '\n';
        }
    return out;
}

// Writes measured intensities rather than amplitudes, so records that french_wilson_amplitudes
// found suspicious are included. The scale is set before any record is formed and is handed back
// for the report.
package_file shelx_file(const export_symmetry& sym, const export_reflection_table& t, float& scale)
{
    package_file out;
    float largest = 0;
    // The largest value, intensity or sigma, fills its F8 field: every other one fits.
    for (std::size_t r = 0; r < static_cast<std::size_t>(t.nrec); ++r)
        largest = std::max({largest, std::fabs(t.iobs[r]), t.sigi[r]});
    // A largest value of 50000 gives a scale of about 20. The limit is 999999 because its
    // negative, with sign and decimal point, takes exactly eight columns.
    scale = largest > 0 ? 999999.0f / largest : 1.0f;
    std::string& s = out.text;
    for (std::size_t u = 0; u < static_cast<std::size_t>(t.nuni); ++u)
        for (std::int32_t r = t.first[u]; r <= t.last[u]; ++r) {
            const auto ri = static_cast<std::size_t>(r);
            const float i = t.iobs[ri] * scale, sigma = t.sigi[ri] * scale;
            // The test is on the scaled sigma, so a value that underflows to zero in the scaling
            // stops the run as well.
            QEM_CHECK(sigma > 0, "ASSERT VIOLATION IN \"CONFORM\"");
            count(out, t.test[u]);
            const toolkit::miller_index h = observed(sym, t.hkls[ri]);
            // The format's I4 index fields hold -999...9999.
            if (std::any_of(h.begin(), h.end(), [](std::int32_t x) { return x < -999 || x > 9999; })) {
                static const toolkit::fortran_format refusal("('INDICES',3I7,' DO NOT FIT THE I4 FIELDS OF SHELX')");
                // The text holds only part of the data at this point; conform looks at the refusal
                // before it opens the output file.
                out.refusal = refusal(h[0], h[1], h[2]);
                return out;
            }
            for (std::int32_t x : h) toolkit::put_i(s, x, 4);
            // The widest form that still shows the value in eight columns.
            if (std::fabs(i) > 9999)
                toolkit::put_f(s, i, 8, 0);
            else if (i <= -999)
                toolkit::put_f(s, i, 8, 1);
            else
                toolkit::put_f(s, i, 8, 2);
            // Sigmas are positive, so no column is kept for a sign and small ones can show three
            // decimals: 999 becomes 999.000, seven columns wide.
            if (sigma > 9999)
                toolkit::put_f(s, sigma, 8, 0);
            else if (sigma > 999)
                toolkit::put_f(s, sigma, 8, 2);
            else
                toolkit::put_f(s, sigma, 8, 3);
            // SHELX takes -1 in this field as the mark of the free R set.
            toolkit::put_i(s, t.test[u] == 1 ? -1 : 1, 4);
            s += '\n';
        }
    // A record with indices 0 0 0 ends the reflection list for SHELX.
    static const toolkit::fortran_format end_line("(3I4,F8.0,F8.2,I4)");
    end_line.append(s, 0, 0, 0, 0.0, 0.0, 0);
    s += '\n';
    return out;
}

// Gives one line per unique reflection with both Friedel mates side by side, so the count is of
// unique reflections and not of records.
package_file xtalview_file(const export_reflection_table& t)
{
    package_file out;
    float largest = 0;
    // Amplitudes and their sigmas within the F8.2 fields.
    for (std::size_t r = 0; r < static_cast<std::size_t>(t.nrec); ++r) largest = std::max({largest, t.f[r], t.sigf[r]});
    // The largest value becomes 9999.00, seven columns, which leaves a blank between fields. The
    // scale is positive, so a SIGF of -1 stays negative and still marks a missing amplitude.
    const float scale = largest > 0 ? 9999.0f / largest : 1.0f;
    static const toolkit::fortran_format line("(3I5,4F8.2)");
    for (std::size_t u = 0; u < static_cast<std::size_t>(t.nuni); ++u) {
        friedel_slots s;
        for (std::int32_t r : {t.first[u], t.last[u]}) {
            const auto ri = static_cast<std::size_t>(r);
            const int slot = t.hkls[ri][3] < 0 ? 1 : 0;
            s.f[slot] = t.f[ri] * scale;
            s.sigf[slot] = t.sigf[ri] * scale;
        }
        if (!(s.sigf[0] > 0) && !(s.sigf[1] > 0)) continue;
        // A mate without an amplitude goes out with the sigma 9999, which gives it next to no
        // weight; this has to follow the test above, which needs the negative marks.
        for (float& d : s.sigf)
            if (d <= 0) d = 9999.0f;
        // The layout has no column for the test flag, so each line counts as working set.
        ++out.working;
        const hkl_key& k = t.hkls[static_cast<std::size_t>(t.last[u])];
        if (!fits_five_columns(k[0]) || !fits_five_columns(k[1]) || !fits_five_columns(k[2])) {
            static const toolkit::fortran_format refusal("('INDICES',3I7,' DO NOT FIT THE I5 FIELDS OF XTALVIEW')");
            out.refusal = refusal(k[0], k[1], k[2]);
            return out;
        }
        line.append(out.text, k[0], k[1], k[2], s.f[0], s.sigf[0], s.f[1], s.sigf[1]);
        out.text += '\n';
    }
    return out;
}

// Reduces each unique reflection to a mean and, for anomalous data, its two mates, then writes
// comma-separated fields. Their number and order must agree with the labels that f2mtz_input gives
// for the same variant, Friedel setting and test flag.
package_file ccp4_file(package variant, std::int32_t friedel, const export_reflection_table& t)
{
    package_file out;
    const bool anomalous = friedel == 1;
    std::string line;
    // A missing pair still writes its two commas, so the columns after it keep their places.
    auto pair = [&line](bool present, float a, float b) {
        if (!present) {
            line += ",,";
            return;
        }
        toolkit::put_e(line, a, 10, 3);
        line += ',';
        toolkit::put_e(line, b, 10, 3);
        line += ',';
    };
    for (std::size_t u = 0; u < static_cast<std::size_t>(t.nuni); ++u) {
        const friedel_slots s = slots_of(t, u);
        const float f_plus = s.f[0], f_minus = s.f[1], sigf_plus = s.sigf[0], sigf_minus = s.sigf[1];
        float fp = 0, sigfp = 0, dano = 0, sigdano = 0, imean = 0, sigimean = 0;
        int isym = 0;
        // Centric reflections have no Friedel difference, so DANO and ISYM stay 0. Only the + slot
        // is read, which requires that the record's fourth key element is not negative.
        if (t.centric[u] > 0) {
            fp = f_plus;
            sigfp = sigf_plus;
            imean = s.i[0];
            sigimean = s.sigi[0];
        } else {
            // Mates of 110 with sigma 3 and 100 with sigma 4 give a difference of 10 with sigma 5
            // and a mean of 105 with sigma 2.5.
            dano = f_plus - f_minus;
            sigdano = std::sqrt(sigf_plus * sigf_plus + sigf_minus * sigf_minus);
            fp = (f_plus + f_minus) / 2;
            sigfp = 0.5f * std::sqrt(sigf_plus * sigf_plus + sigf_minus * sigf_minus);
            // With one mate missing, the other replaces the mean, and ISYM records which one was
            // there: 1 for +, 2 for -. With both missing the two steps together bring sigfp back
            // to -1; the formula above would have made a positive sigma of 0.71 from the two
            // marks.
            if (sigf_plus < 0) {
                fp = f_minus;
                sigfp = sigf_minus;
                isym = 2;
            }
            if (sigf_minus < 0) {
                fp = f_plus;
                sigfp = sigf_plus;
                isym = 1;
            }
            // Intensities are treated apart from amplitudes, because a record can have a valid
            // SIGI and no amplitude.
            imean = (s.i[0] + s.i[1]) / 2;
            sigimean = 0.5f * std::sqrt(s.sigi[0] * s.sigi[0] + s.sigi[1] * s.sigi[1]);
            if (s.sigi[0] < 0) {
                imean = s.i[1];
                sigimean = s.sigi[1];
            }
            if (s.sigi[1] < 0) {
                imean = s.i[0];
                sigimean = s.sigi[0];
            }
        }
        const bool amplitudes_only = variant == package::ccp4 || variant == package::ccp4_f;
        // The intensity variants keep such a reflection, and ccp4_i_f leaves its amplitude fields
        // empty.
        if (amplitudes_only && !(sigfp > 0)) continue;
        line.clear();
        const hkl_key& k = t.hkls[static_cast<std::size_t>(t.first[u])];
        for (int c = 0; c < 3; ++c) {
            // Six columns hold any 16-bit index, -32768 included, so this layout needs no refusal.
            toolkit::put_i(line, k[static_cast<std::size_t>(c)], 6);
            line += ',';
        }
        if (variant == package::ccp4) {
            pair(true, fp, sigfp);
            if (anomalous) {
                pair(isym == 0, dano, sigdano);
                line += static_cast<char>('0' + isym);
                line += ',';
            }
        } else if (variant == package::ccp4_f) {
            pair(true, fp, sigfp);
            if (anomalous) {
                pair(sigf_plus > 0, f_plus, sigf_plus);
                pair(sigf_minus > 0, f_minus, sigf_minus);
            }
        } else {
            pair(true, imean, sigimean);
            if (anomalous) {
                pair(s.sigi[0] > 0, s.i[0], s.sigi[0]);
                pair(s.sigi[1] > 0, s.i[1], s.sigi[1]);
            }
            if (variant == package::ccp4_i_f) {
                pair(sigfp > 0, fp, sigfp);
                if (anomalous) {
                    pair(sigf_plus > 0, f_plus, sigf_plus);
                    pair(sigf_minus > 0, f_minus, sigf_minus);
                }
            }
        }
        // The flag closes the line, as FreeRflag closes the label lists, and 1 stands for the test
        // set.
        if (t.ntest > 0) line += static_cast<char>('0' + (t.test[u] == 1 ? 1 : 0));
        count(out, t.test[u]);
        out.text += line;
        out.text += '\n';
    }
    return out;
}

// Builds the text only; conform writes it. The labels must follow the fields of ccp4_file one for
// one, so a change to either needs the same change in the other.
std::string f2mtz_input(package variant, std::int32_t friedel, bool with_test, std::string_view output_name,
                        const export_symmetry& sym)
{
    struct labels {
        std::string_view labout, ctypout;
    };
    // [variant][case]: normal, normal with test, anomalous, anomalous with test.
    static constexpr labels table[4][4] = {
        {{"LABOUT  H K L FP SIGFP", "CTYPOUT H H H  F   Q"},
         {"LABOUT  H K L FP SIGFP FreeRflag", "CTYPOUT H H H  F   Q       X"},
         {"LABOUT  H K L FP SIGFP DANO SIGDANO ISYM", "CTYPOUT H H H  F   Q    D      Q      Y"},
         {"LABOUT  H K L FP SIGFP DANO SIGDANO ISYM FreeRflag", "CTYPOUT H H H  F   Q    D      Q      Y      X"}},
        {{"LABOUT  H K L FP SIGFP", "CTYPOUT H H H  F   Q"},
         {"LABOUT  H K L FP SIGFP FreeRflag", "CTYPOUT H H H  F   Q       X"},
         {"LABOUT  H K L FP SIGFP F(+) SIGF(+) F(-) SIGF(-)", "CTYPOUT H H H  F   Q    G     L      G     L"},
         {"LABOUT  H K L FP SIGFP F(+) SIGF(+) F(-) SIGF(-) FreeRflag",
          "CTYPOUT H H H  F   Q    G     L      G     L         X"}},
        {{"LABOUT  H K L IMEAN SIGIMEAN", "CTYPOUT H H H  J       Q"},
         {"LABOUT  H K L IMEAN SIGIMEAN FreeRflag", "CTYPOUT H H H  J       Q        X"},
         {"LABOUT  H K L IMEAN SIGIMEAN I(+) SIGI(+) I(-) SIGI(-)", "CTYPOUT H H H  J       Q      K      M      K    M"},
         {"LABOUT  H K L IMEAN SIGIMEAN I(+) SIGI(+) I(-) SIGI(-) FreeRflag",
          "CTYPOUT H H H  J       Q      K      M      K    M         X"}},
        {{"LABOUT  H K L IMEAN SIGIMEAN FP SIGFP", "CTYPOUT H H H J Q F Q"},
         {"LABOUT  H K L IMEAN SIGIMEAN FP SIGFP FreeRflag", "CTYPOUT H H H  J       Q      F   Q   X"},
         {"LABOUT  H K L IMEAN SIGIMEAN I(+) SIGI(+) I(-) SIGI(-) FP SIGFP F(+) SIGF(+) F(-) SIGF(-)",
          "CTYPOUT H H H  J       Q      K      M      K    M      F   Q    G     L      G     L"},
         {"LABOUT  H K L IMEAN SIGIMEAN I(+) SIGI(+) I(-) SIGI(-) FP SIGFP F(+) SIGF(+) F(-) SIGF(-) FreeRflag",
          "CTYPOUT H H H  J       Q      K      M      K    M      F   Q    G     L      G     L    X"}},
    };
    const int v = variant == package::ccp4 ? 0 : variant == package::ccp4_f ? 1 : variant == package::ccp4_i ? 2 : 3;
    // Anomalous data with a test set give 2 + 1 = 3, the last entry of a row.
    const int c = (friedel == 1 ? 2 : 0) + (with_test ? 1 : 0);
    static const toolkit::fortran_format symmetry_line("('SYMMETRY',I5)");
    static const toolkit::fortran_format cell_line("('CELL ',6F10.3)");
    const auto& cell = sym.cell;
    std::string s = "TITLE QEM to MTZ\n";
    s += "FILE " + std::string(output_name) + "\n";
    s += symmetry_line(sym.space_group) + "\n";
    s += cell_line(cell[0], cell[1], cell[2], cell[3], cell[4], cell[5]) + "\n";
    s += std::string(table[v][c].labout) + "\n";
    s += std::string(table[v][c].ctypout) + "\n";
    s += "END\n";
    return s;
}

// Forms the whole text first, then writes it, reports the counts and, for the CCP4 variants, adds
// the input file for f2mtz. A refusal is thus raised before an output file is opened.
void conform(toolkit::report_sink& report, const export_parameters& p, float wavelength, const export_symmetry& sym,
             const export_reflection_table& t)
{
    const std::string name(first_word(p.output_text));
    // Ends in a throw, so callers need no return after it.
    auto cannot_write = [&]() {
        const std::string message = " !!! ERROR !!! CANNOT OPEN OR WRITE FILE " + std::string(rtrim(p.output_text));
        report.console("");
        report.console("");
        toolkit::console_line(message);
        report.flush();
        throw fatal_error(message, 1, true);
    };
    if (name.empty()) cannot_write();
    package_file out;
    switch (p.output_package) {
    case package::cns:
        out = cns_file(sym, p.friedel, t);
        break;
    case package::shelx: {
        float scale = 1;
        out = shelx_file(sym, t, scale);
        if (!out.refusal.empty()) report.fatal(out.refusal);
        static const toolkit::fortran_format scale_line("(' SCALING FACTOR APPLIED TO SHELX-OUTPUT DATA=',G15.7)");
        // Dividing the written values by this factor gives back the input scale, apart from
        // rounding.
        report.both(scale_line(scale));
        break;
    }
    case package::xtalview:
        out = xtalview_file(t);
        if (!out.refusal.empty()) report.fatal(out.refusal);
        break;
    default:
        // Without unique reflections the text stays empty, but the output file is still written.
        if (is_ccp4(p.output_package) && t.nuni > 0) out = ccp4_file(p.output_package, p.friedel, t);
        break;
    }
    {
        toolkit::atomic_output_file file(name);
        // The checks stop at the first failure, so commit is reached only after a complete write.
        if (!file.ok() || !file.write(out.text) || !file.commit()) cannot_write();
    }
    static const toolkit::fortran_format written("(' NUMBER OF REFLECTION RECORDS ON OUTPUT FILE   ',I8)");
    static const toolkit::fortran_format working("(' NUMBER OF RECORDS ASSIGNED TO WORKING SET     ',I8)");
    static const toolkit::fortran_format test("(' NUMBER OF RECORDS ASSIGNED TO TEST SET        ',I8)");
    report.both(written(out.working + out.test));
    report.both(working(out.working));
    report.both(test(out.test));
    report.both("");
    if (!is_ccp4(p.output_package)) return;

    report.both("");
    report.both("");
    report.both(" QEMEXPORT will now generate the keyworded input file F2MTZ.INP");
    report.both(" needed by f2mtz for the final conversion to binary MTZ-format.");
    report.both(" To run the CCP4 programs f2mtz and cad (to convert indices to");
    report.both(" the CCP4-asymmetric unit), just type the two commands:");
    report.both("");
    report.both(" f2mtz HKLOUT temp.mtz<F2MTZ.INP");
    report.both(" cad HKLIN1 temp.mtz HKLOUT output_file_name.mtz<<EOF");
    report.both(" LABIN FILE 1 ALL");
    // Without a positive wavelength the DWAVELENGTH line is left out of the printed cad input.
    if (wavelength > 0) {
        static const toolkit::fortran_format wave_line("(' DWAVELENGTH FILE 1 1 ',F10.5)");
        report.both(wave_line(wavelength));
    }
    report.both(" END");
    report.both("EOF");
    report.both("");
    report.both("");
    toolkit::atomic_output_file f2mtz{std::string(f2mtz_file_name)};
    // Passes the same name, Friedel setting and test condition as were used for the reflection
    // file, so FILE and the labels describe what was written. That file is already committed, so a
    // failure here leaves it in place.
    const std::string text = f2mtz_input(p.output_package, p.friedel, t.ntest > 0, name, sym);
    if (!f2mtz.ok() || !f2mtz.write(text) || !f2mtz.commit()) fail("CANNOT OPEN OR WRITE FILE F2MTZ.INP");
}

}  // namespace qem::exporter
