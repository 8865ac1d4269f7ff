

 ******************************************************************************
                OVERALL SCALING AND CRYSTAL DISORDER CORRECTION
 ******************************************************************************

      CORRELATIONS BETWEEN INPUT DATA SETS AFTER CORRECTIONS

 DATA SETS  NUMBER OF COMMON  CORRELATION   RATIO OF COMMON   B-FACTOR
  #i   #j     REFLECTIONS     BETWEEN i,j  INTENSITIES (i/j)  BETWEEN i,j

    1    2        4661           0.974            2.0087         4.9666
    1    3        2015           0.980            0.5048        -3.0854
    2    3        2015           0.917            0.2512        -8.0384
    1    4        4661           0.466            1.4236        -0.0463
    2    4        4661           0.504            0.6942        -4.9836
    3    4        2015           0.228            2.6113         3.7618


 !!! WARNING !!! SOME CORRELATION FACTORS ARE DANGEROUSLY SMALL.
 *** DATA SETS MAY BE INCOMPATIBLE.***



 K*EXP(B*SS) = Factor applied to intensities
    SS       = (2sin(theta)/lambda)^2

      K        B           DATA SET NAME
  1.000E+00   0.000    SET1.HKL
  2.020E+00   4.964    SET2.HKL
  5.164E-01  -3.082    SET3.HKL
  1.393E+00   0.013    SET4.HKL
