// The first lines of the warnings with which the steps name a mistake, or a defect of the
// frames, that their own figures reveal (after the count, for a line that begins with one);
// runs on right data print none of them.
#pragma once

#include <string>
#include <string_view>

namespace qem::testing {

inline constexpr std::string_view mistake_warnings[] = {
    " !!! WARNING !!! THE DATA SHOW NO SIGNAL ABOVE NOISE",
    " !!! WARNING !!! THE SYMMETRY-EQUIVALENT REFLECTIONS AGREE FAR LESS THAN THEIR ERRORS ALLOW",
    " !!! WARNING !!! XPARM.QEM DOES NOT DESCRIBE THE EXPERIMENT OF QEM.INP",
    " !!! WARNING !!! THE FRAME HEADER CONTRADICTS QEM.INP",
    " !!! WARNING !!! THE BACKGROUND OF THE FRAMES CONTRADICTS GAIN=",
    " !!! WARNING !!! THE BACKGROUND VARIES FAR LESS THAN ITS MEAN: THE FRAMES CARRY AN OFFSET.",
    " !!! WARNING !!! THE SPOTS CONTRADICT THE SPOT SHAPE GIVEN IN QEM.INP",
    " !!! WARNING !!! MANY STRONG REFLECTIONS ARE IGNORED AS OVERLOADED",
    " !!! WARNING !!! THE POSITION ERRORS GROW SEVERAL-FOLD OVER THE BATCHES",
    " !!! WARNING !!! THE BEAM OR THE CRYSTAL MOVED DURING THE SWEEP",
    " !!! WARNING !!! THE DECAY CORRECTION FACTORS DID NOT CONVERGE",
    " !!! WARNING !!! THE MODULATION CORRECTION FACTORS DID NOT CONVERGE",
    " !!! WARNING !!! THE ABSORPTION CORRECTION FACTORS DID NOT CONVERGE",
    " !!! WARNING !!! ICE RINGS IN THE BACKGROUND",
    " !!! WARNING !!! A DETECTOR MODULE'S BACKGROUND SITS FAR FROM THE OTHERS'",
    " !!! WARNING !!! VALUE_RANGE_FOR_TRUSTED_DETECTOR_PIXELS= REMOVES A LARGE CONNECTED REGION",
    " !!! WARNING !!! A SECOND LATTICE INDEXES",
    " HOT PIXELS ARE UNTRUSTED: THEY STAND FAR ABOVE THEIR NEIGHBOURS",
    " !!! WARNING !!! THE INCIDENT BEAM DIRECTION GIVEN MAY BE OFF",
    " !!! WARNING !!! THE BEAM POSITION GIVEN MAY BE OFF",
    " !!! WARNING !!! THE SPOTS OF ONE PART OF THE DETECTOR FIT THE REFINED GEOMETRY APART",
    " !!! WARNING !!! THE SATURATION THAT THE FRAME HEADER STATES LEAVES MANY PIXELS UNTRUSTED",
    " !!! WARNING !!! THE FRAME HEADER STATES A VALUE THAT IS NO FINITE NUMBER",
    " BATCHES DRIFTS FAR FROM THAT OF XPARM.QEM",
};

// The first of those warnings that `output` holds, empty when none.
inline std::string mistake_warning_in(const std::string& output)
{
    for (std::string_view w : mistake_warnings)
        if (output.find(w) != std::string::npos) return std::string(w);
    return {};
}

}  // namespace qem::testing
