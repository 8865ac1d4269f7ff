

 ******************************************************************************
                OVERALL SCALING AND CRYSTAL DISORDER CORRECTION
 ******************************************************************************

      CORRELATIONS BETWEEN INPUT DATA SETS AFTER CORRECTIONS

 DATA SETS  NUMBER OF COMMON  CORRELATION   RATIO OF COMMON   B-FACTOR
  #i   #j     REFLECTIONS     BETWEEN i,j  INTENSITIES (i/j)  BETWEEN i,j

 (use of PRINT_CORRELATIONS=TRUE (default) would produce a table here)


 !!! WARNING !!! SOME CORRELATION FACTORS ARE DANGEROUSLY SMALL.
 *** DATA SETS MAY BE INCOMPATIBLE.***



 K*EXP(B*SS) = Factor applied to intensities
    SS       = (2sin(theta)/lambda)^2

      K        B           DATA SET NAME
  1.000E+00   0.000    SET1.HKL
  2.020E+00   4.964    SET2.HKL
  5.164E-01  -3.082    SET3.HKL
  1.393E+00   0.013    SET4.HKL
