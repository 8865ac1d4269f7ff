
 ****************************** LATSYM ******************************
 Crystal symmetry analysis and test for alternative description

 INPUT PARAMETER VALUES
 ----------------------
 SPACE_GROUP_NUMBER=    0
 UNIT_CELL_CONSTANTS=    58.31    58.31    50.00  72.946  72.946  61.928
 TEST_SPACE_GROUP_NUMBER=    5
 TEST_UNIT_CELL_CONSTANTS=   100.00    60.00    50.00  90.000 110.000  90.000


 CRYSTAL SYMMETRY ANALYSIS: DETERMINATION OF LATTICE CHARACTER AND BRAVAIS LATTICE
 --------------------------
 The CHARACTER OF A LATTICE is defined by the metrical parameters of its
 reduced cell as described in the INTERNATIONAL TABLES FOR CRYSTALLOGRAPHY
 Volume A, p. 746
 Note that more than one lattice character may have the same BRAVAIS LATTICE.

 A lattice character is marked "*" to indicate a lattice consistent with the
 reduced cell of the given lattice. These marked lattices must have low
 values for the QUALITY OF FIT and their implicated UNIT CELL CONSTANTS
 should not violate the ideal values by more than
 MAX_CELL_AXIS_ERROR=  0.03
 MAX_CELL_ANGLE_ERROR=   3.0 (Degrees)

 The REINDEXING TRANSFORMATION REIDX() consists of 12 integers that relate
 original indices H,K,L to the indices H',K',L' with respect to the new cell.
    H'=(REIDX(1)*H+REIDX( 2)*K+REIDX( 3)*L)/IDXV+REIDX( 4)
    K'=(REIDX(5)*H+REIDX( 6)*K+REIDX( 7)*L)/IDXV+REIDX( 8)
    L'=(REIDX(9)*H+REIDX(10)*K+REIDX(11)*L)/IDXV+REIDX(12)
 The value of the integer IDXV depends on the lattice type of the crystal; IDXV is
 1 for a primitive,
 2 for a face or body centred,
 3 for a rhombohedral,
 4 for a lattice centred on all faces.
 IDXV is set by QEM and cannot be input by the user.

  LATTICE-  BRAVAIS-   QUALITY  UNIT CELL CONSTANTS (ANGSTROEM & DEGREES)    REINDEXING TRANSFORMATION
 CHARACTER  LATTICE     OF FIT      a      b      c   alpha  beta gamma

 *  20        mC          0.0     100.0   60.0   50.0  90.0 110.0  90.0    1  1  0  0  1 -1  0  0  0  0 -1  0
 *  31        aP          0.0      50.0   58.3   58.3  61.9  72.9  72.9    0  0  1  0  1  0  0  0  0  1  0  0
 *  44        aP         40.0      50.0   60.0   58.3 121.0 107.1  90.0    0  0  1  0 -1  1  0  0  0 -1  0  0
 *  41        mC         40.0     100.0   60.0   50.0  90.0 110.0  90.0    1  1  0  0  1 -1  0  0  0  0 -1  0
    30        mC        105.5      58.3  103.0   50.0  80.4 107.1  88.1    1  0  0  0  1 -2  0  0  0  0 -1  0
    42        oI        119.0      50.0   60.0   95.3  90.0  99.5  90.0    0  0 -1  0  1 -1  0  0 -1 -1  1  0
    37        mC        119.0     112.6   50.0   60.0  90.0 122.2  81.9    0 -2  1  0  0  0  1  0 -1  1  0  0
    39        mC        119.0     112.6   50.0   60.0  90.0 122.2  81.9    2  0 -1  0  0  0 -1  0 -1  1  0  0
    19        oI        158.0      50.0   60.0   95.3  90.0  80.5  90.0    0  0 -1  0 -1  1  0  0  1  1 -1  0
    27        mC        158.0     112.6   50.0   60.0  90.0 122.2  81.9    2  0 -1  0  0  0 -1  0 -1  1  0  0
    40        oC        211.0      60.0  100.0   50.0  70.0  90.0  90.0    1 -1  0  0 -1 -1  0  0  0  0 -1  0
    35        mP        211.0      60.0   50.0   58.3 107.1 121.0  90.0    1 -1  0  0  0  0 -1  0  0  1  0  0
    25        mC        251.0      58.3  103.0   50.0  99.6 107.1  91.9   -1  0  0  0  1 -2  0  0  0  0  1  0
    22        hP        251.0      60.0   58.3   50.0 107.1  90.0 121.0   -1  1  0  0  0 -1  0  0  0  0  1  0
    23        oC        251.0      58.3  103.0   50.0  99.6 107.1  91.9   -1  0  0  0  1 -2  0  0  0  0  1  0
    28        mC        313.5      50.0  112.6   58.3  69.1 107.1  81.9    0  0 -1  0  0  2 -1  0  1  0  0  0
    29        mC        313.5      50.0  112.6   58.3  69.1 107.1  81.9    0  0  1  0 -2  0  1  0  0 -1  0  0
     2        hR        329.0      64.7   64.7  126.2 101.6  78.4 124.8   -1  0  1  0  0  1 -1  0 -1 -1 -1  0
    10        mC        329.0      87.2   64.7   58.3  78.6 118.9  99.2    1  0  1  0 -1  0  1  0  0 -1  0  0
    18        tI        353.0      60.0   95.3   50.0  80.5  90.0  90.0   -1  1  0  0 -1 -1  1  0  0  0  1  0
    26        oF        353.0      50.0  112.6  112.6  64.4  98.1  98.1    0  0  1  0  2  0 -1  0  0  2 -1  0
    43        mI        356.0      78.1   95.3   60.0  90.0 140.2  83.9   -1  1  1  0 -1 -1  1  0  1 -1  0  0
     1        cF        399.0      78.1   78.1   95.3  96.1  96.1 100.4   -1  1  1  0  1 -1  1  0  1  1 -1  0
    33        mP        400.0      50.0   60.0   58.3 121.0 107.1  90.0    0  0  1  0 -1  1  0  0  0 -1  0  0
    34        mP        400.0      50.0   60.0   58.3 121.0 107.1  90.0    0  0 -1  0 -1  1  0  0  1  0  0  0
     9        hR        408.0      50.0   64.7  153.2  82.3  95.9 120.5    0  0  1  0  1  0 -1  0 -1  3 -1  0
    24        hR        413.3     106.7  103.0   50.0  99.6  72.0 126.0   -2  1  1  0  1 -2  0  0  0  0  1  0
    15        tI        449.0      50.0   60.0   95.3  90.0  80.5  90.0    0  0  1  0 -1  1  0  0 -1 -1  1  0
    14        mC        449.0      78.1   78.1   58.3 102.0 125.7  79.6   -1  1  1  0 -1  1 -1  0  0 -1  0  0
    36        oC        479.0      50.0  112.6   60.0  57.8  90.0  98.1    0  0  1  0  0  2 -1  0 -1  1  0  0
    38        oC        479.0      50.0  112.6   60.0  57.8  90.0  98.1    0  0 -1  0 -2  0  1  0 -1  1  0  0
    32        oP        571.0      50.0   60.0   58.3 121.0 107.1  90.0    0  0  1  0 -1  1  0  0  0 -1  0  0
    13        oC        580.0      64.7   87.2   60.0 110.1 117.6  80.8   -1  0  1  0 -1  0 -1  0  1 -1  0  0
    21        tP        611.0      60.0   58.3   50.0 107.1  90.0 121.0   -1  1  0  0  0 -1  0  0  0  0  1  0
    12        hP        659.0      50.0   58.3   60.0 121.0  90.0 107.1    0  0  1  0 -1  0  0  0  1 -1  0  0
     4        hR        660.0      78.1   87.2   64.7  80.8  88.2 103.2    1 -1  1  0  0 -1 -1  0  1  0 -1  0
    11        tP        751.0      50.0   58.3   60.0 121.0  90.0 107.1    0  0  1  0 -1  0  0  0  1 -1  0  0
    17        mC        764.9      78.1   78.1   64.7  91.8 133.0  79.6    1 -1  1  0  1 -1 -1  0  0  1 -1  0
     5        cI        853.3      64.7   78.1   58.3  78.0  78.6  91.8    0 -1  1  0 -1  1  1  0 -1  0  0  0
    16        oF        953.9      78.1   78.1   95.3  83.9  96.1  79.6    1 -1 -1  0  1 -1  1  0 -1 -1  1  0
     8        oI        976.0      78.1   64.7   58.3  78.6  78.0  91.8    1 -1 -1  0  0  1 -1  0  1  0  0  0
     3        cP        999.0      50.0   60.0   58.3 121.0 107.1  90.0    0  0  1  0 -1  1  0  0  0 -1  0  0
     6        tI        999.0      58.3   64.7   78.1  91.8  78.0  78.6   -1  0  0  0  0 -1  1  0 -1  1  1  0
     7        tI        999.0      64.7   78.1   58.3  78.0  78.6  91.8    0 -1  1  0 -1  1  1  0 -1  0  0  0

 LATTICE SYMMETRY IMPLICATED BY SPACE GROUP SYMMETRY 

 BRAVAIS-            POSSIBLE SPACE-GROUPS FOR PROTEIN CRYSTALS
  TYPE                     [SPACE GROUP NUMBER,SYMBOL]
  aP      [1,P1]
  mP      [3,P2] [4,P2(1)]
 mC,mI    [5,C2]
  oP      [16,P222] [17,P222(1)] [18,P2(1)2(1)2] [19,P2(1)2(1)2(1)]
  oC      [21,C222] [20,C222(1)]
  oF      [22,F222]
  oI      [23,I222] [24,I2(1)2(1)2(1)]
  tP      [75,P4] [76,P4(1)] [77,P4(2)] [78,P4(3)] [89,P422] [90,P42(1)2]
          [91,P4(1)22] [92,P4(1)2(1)2] [93,P4(2)22] [94,P4(2)2(1)2]
          [95,P4(3)22] [96,P4(3)2(1)2]
  tI      [79,I4] [80,I4(1)] [97,I422] [98,I4(1)22]
  hP      [143,P3] [144,P3(1)] [145,P3(2)] [149,P312] [150,P321] [151,P3(1)12]
          [152,P3(1)21] [153,P3(2)12] [154,P3(2)21] [168,P6] [169,P6(1)]
          [170,P6(5)] [171,P6(2)] [172,P6(4)] [173,P6(3)] [177,P622]
          [178,P6(1)22] [179,P6(5)22] [180,P6(2)22] [181,P6(4)22] [182,P6(3)22]
  hR      [146,R3] [155,R32]
  cP      [195,P23] [198,P2(1)3] [207,P432] [208,P4(2)32] [212,P4(3)32]
          [213,P4(1)32]
  cF      [196,F23] [209,F432] [210,F4(1)32]
  cI      [197,I23] [199,I2(1)3] [211,I432] [214,I4(1)32]


 TESTING COMPATIBILITY WITH ALTERNATIVE DESCRIPTION
 --------------------------------------------------
 testing  100.00    60.00    50.00  90.000 110.000  90.000
 fit #
    1     100.00    60.00    50.00  90.000 110.000  90.000
