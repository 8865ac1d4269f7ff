
 ****************************** LATSYM ******************************
 Crystal symmetry analysis and test for alternative description

 INPUT PARAMETER VALUES
 ----------------------
 SPACE_GROUP_NUMBER=  196
 UNIT_CELL_CONSTANTS=   100.00   100.00   100.00  90.000  90.000  90.000
 TEST_SPACE_GROUP_NUMBER=    0
 TEST_UNIT_CELL_CONSTANTS=     0.00     0.00     0.00   0.000   0.000   0.000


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

 *  31        aP          0.0      70.7   70.7   70.7  60.0  60.0  60.0    0 -2 -2  0 -2 -2  0  0 -2  0 -2  0
 *  10        mC          0.0     122.5   70.7   70.7  90.0 125.3  90.0   -4 -2 -2  0  0 -2  2  0  0  2  2  0
 *  20        mC          0.0     122.5   70.7   70.7  90.0 125.3  90.0   -4 -2 -2  0  0 -2  2  0  0  2  2  0
 *   2        hR          0.0      70.7   70.7  173.2  90.0  90.0 120.0    0 -2  2  0  2  0 -2  0  4  4  4  0
 *  17        mC          0.0     122.5   70.7   70.7  90.0 125.3  90.0    2  2  4  0 -2  2  0  0 -2 -2  0  0
 *  44        aP          0.0      70.7   70.7   70.7 120.0 120.0  90.0    0 -2  2  0  0  2  2  0 -2  0 -2  0
 *   1        cF          0.0     100.0  100.0  100.0  90.0  90.0  90.0    0  4  0  0  0  0  4  0  4  0  0  0
 *  19        oI          0.0      70.7   70.7  100.0  90.0  90.0  90.0    2  2  0  0  2 -2  0  0  0  0 -4  0
 *  27        mC          0.0     122.5   70.7   70.7  90.0 125.3  90.0   -2  2 -4  0  2  2  0  0  2 -2  0  0
 *  41        mC          0.0     122.5   70.7   70.7  90.0 125.3  90.0   -4 -2 -2  0  0 -2  2  0  0  2  2  0
 *  37        mC          0.0     122.5   70.7   70.7  90.0 125.3  90.0   -4 -2 -2  0  0 -2  2  0  0  2  2  0
 *  39        mC          0.0     122.5   70.7   70.7  90.0 125.3  90.0   -4 -2 -2  0  0 -2  2  0  0  2  2  0
 *   9        hR          0.0      70.7   70.7  173.2  90.0  90.0 120.0    0 -2 -2  0 -2  0  2  0 -4  4 -4  0
 *  42        oI          0.0      70.7   70.7  100.0  90.0  90.0  90.0    0  2 -2  0  0  2  2  0  4  0  0  0
 *  43        mI          0.0     100.0  100.0   70.7  90.0 135.0  90.0    0  0 -4  0  0 -4  0  0 -2  0  2  0
 *   8        oI          0.0      70.7   70.7  100.0  90.0  90.0  90.0   -2  2  0  0 -2 -2  0  0  0  0  4  0
 *  14        mC          0.0     100.0  100.0   70.7  90.0 135.0  90.0    0 -4  0  0  0  0 -4  0  2  2  0  0
 *  25        mC          0.0     100.0  100.0   70.7  90.0 135.0  90.0    0  4  0  0  0  0 -4  0 -2 -2  0  0
 *  15        tI          0.0      70.7   70.7  100.0  90.0  90.0  90.0    0 -2  2  0  0 -2 -2  0  4  0  0  0
 *  16        oF          0.0     100.0  100.0  100.0  90.0  90.0  90.0    0  0  4  0 -4  0  0  0  0 -4  0  0
 *   7        tI          0.0      70.7   70.7  100.0  90.0  90.0  90.0    2  2  0  0  2 -2  0  0  0  0 -4  0
    24        hR         83.3     122.5  100.0   70.7  90.0 106.8 114.1   -2 -2  4  0  0  4  0  0 -2  0 -2  0
    28        mC        125.0      70.7  122.5   70.7  73.2 120.0  90.0   -2 -2  0  0  2 -2  4  0  0  2  2  0
    29        mC        125.0      70.7  122.5   70.7  73.2 120.0  90.0   -2 -2  0  0  2 -2  4  0  0  2  2  0
    30        mC        125.0      70.7  122.5   70.7  73.2 120.0  90.0   -2 -2  0  0  2 -2  4  0  0  2  2  0
    18        tI        125.0      70.7  100.0   70.7  90.0  90.0  90.0    2 -2  0  0  0  0  4  0 -2 -2  0  0
    26        oF        125.0      70.7  122.5  122.5  70.5  90.0  90.0   -2 -2  0  0 -2  2 -4  0  2 -2 -4  0
    40        oC        250.0      70.7  122.5   70.7  54.7  90.0  90.0    0 -2  2  0  4  2  2  0  0  2  2  0
    35        mP        250.0      70.7   70.7   70.7 120.0 120.0  90.0    0 -2  2  0  0  2  2  0 -2  0 -2  0
    36        oC        250.0      70.7  122.5   70.7  54.7  90.0  90.0    0 -2  2  0  4  2  2  0  0  2  2  0
    33        mP        250.0      70.7   70.7   70.7 120.0 120.0  90.0    0 -2  2  0  0  2  2  0 -2  0 -2  0
    38        oC        250.0      70.7  122.5   70.7  54.7  90.0  90.0    0 -2  2  0  4  2  2  0  0  2  2  0
    34        mP        250.0      70.7   70.7   70.7 120.0 120.0  90.0    0 -2  2  0  0  2  2  0 -2  0 -2  0
    12        hP        250.0      70.7   70.7   70.7 120.0  90.0 120.0    0  2 -2  0  2  0  2  0  0 -2 -2  0
    13        oC        250.0      70.7  122.5   70.7 106.8 120.0  90.0    2  2  0  0  2 -2  4  0  0 -2 -2  0
    22        hP        250.0      70.7   70.7   70.7 120.0  90.0 120.0    0  2 -2  0  2  0  2  0  0 -2 -2  0
    23        oC        250.0      70.7  122.5   70.7 106.8 120.0  90.0    2  2  0  0  2 -2  4  0  0 -2 -2  0
     4        hR        250.0     100.0  122.5   70.7  73.2  90.0 114.1    0 -4  0  0  2  2  4  0 -2  0  2  0
     6        tI        250.0     100.0   70.7   70.7  90.0  90.0  90.0    0  0  4  0 -2  2  0  0 -2 -2  0  0
     3        cP        250.0      70.7   70.7   70.7  90.0 120.0 120.0   -2  0 -2  0  0 -2  2  0  0  2  2  0
     5        cI        333.3      70.7  100.0   70.7  90.0  90.0  90.0   -2 -2  0  0  0  0  4  0 -2  2  0  0
    11        tP        500.0      70.7   70.7   70.7  90.0 120.0 120.0    2  0  2  0  0 -2 -2  0  0  2 -2  0
    21        tP        500.0      70.7   70.7   70.7 120.0  90.0 120.0    0  2  2  0 -2  0 -2  0  0 -2  2  0
    32        oP        500.0      70.7   70.7   70.7 120.0 120.0  90.0    0 -2  2  0  0  2  2  0 -2  0 -2  0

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

