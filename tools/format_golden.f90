! Prints gfortran's formatted output for a table of edit descriptors, values and whole format
! strings; tools/gen_format_golden.sh turns it into toolkit/tests/data/format_golden.txt.
! Each case is a header line "@@CASE<tab>format<tab>item<tab>item...", the records exactly as
! the formatted WRITE produced them, and a line "@@END". Items are typed: r: real(8) (written
! as read back from its text), i: integer(8), a: character, l: logical.
program format_golden
  implicit none
  character, parameter :: tab = achar(9)

  ! --- I: plain widths, Iw.m, and the extreme 64-bit values.
  call ints([character(len=8) :: 'I1', 'I2', 'I3', 'I5', 'I6'], &
            [character(len=24) :: '0', '1', '-1', '42', '-42', '999', '-999', '1000', '123456'])
  call ints([character(len=8) :: 'I5.3', 'I5.0', 'I3.3', 'I4.3', 'I1.0', 'I6.5', 'I2.1'], &
            [character(len=24) :: '0', '7', '-7', '123', '-123', '12345'])
  call ints([character(len=8) :: 'I19', 'I20', 'I21'], &
            [character(len=24) :: '9223372036854775807', '-9223372036854775807', &
                                  '-9223372036854775808'])

  ! --- F: widths, zero and negative zero, values below one, the optional leading zero,
  ! overflow, NaN and infinities.
  call reals([character(len=8) :: 'F8.3', 'F10.5', 'F6.1', 'F5.0', 'F4.3', 'F5.3', 'F3.0', &
                                  'F2.0', 'F1.0', 'F6.3'], &
             [character(len=32) :: '0', '-0', '0.5', '-0.5', '12', '-12', '1234.5', '0.0004', &
                                   '-0.0004', '0.9995', '99.9995', '123456.789', '1e10', 'nan', &
                                   'inf', '-inf'])
  ! Rounding at decimal ties: exact binary ties go to even, near-ties follow the binary value.
  call reals([character(len=8) :: 'F6.2', 'F5.1', 'F4.0'], &
             [character(len=32) :: '0.125', '0.375', '2.675', '1.005', '0.045', '2.5', '3.5', &
                                   '-2.5', '0.05', '9.95', '99.95', '0.015', '0.25', '-0.75', &
                                   '0.35', '1.45'])
  ! Long fields show the exact decimal expansion of the binary value; extremes.
  call reals([character(len=8) :: 'F25.20', 'F30.10', 'F40.2', 'F12.3'], &
             [character(len=32) :: '0.1', '1e15', '-1e20', '1.7976931348623157e308', &
                                   '4.9e-324', '2.2250738585072014e-308'])
  call reals([character(len=8) :: 'F320.1'], [character(len=32) :: '1.7976931348623157e308'])
  ! NaN and infinities in every narrow width.
  call reals([character(len=8) :: 'F1.0', 'F2.0', 'F3.0', 'F4.0', 'F5.0', 'F7.0', 'F8.0', &
                                  'F9.0', 'F10.0'], &
             [character(len=32) :: 'nan', 'inf', '-inf'])

  ! --- E: widths down to the dropped leading zero and overflow, Ee forms, three-digit
  ! exponents, rounding that carries into the exponent, subnormals.
  call reals([character(len=8) :: 'E14.5', 'E12.4', 'E10.4', 'E9.4', 'E11.3', 'E10.3E3', &
                                  'E12.4E1', 'E12.4E4', 'E15.6E3', 'E7.1', 'E6.1', 'E5.1'], &
             [character(len=32) :: '0', '-0', '1234.5', '-1234.5', '0.00012345', '1', '-1', &
                                   '9.99995', '0.5', '1e100', '1e-100', &
                                   '1.7976931348623157e308', '4.9e-324', '1e10', '-9.5e-10'])
  call reals([character(len=9) :: 'E30.4E20', 'E27.4E20', 'E26.4E20', 'ES28.3E20'], &
             [character(len=32) :: '1234.5', '-1e-300'])
  call reals([character(len=8) :: 'E3.1', 'E4.1', 'E5.1', 'E8.1', 'E9.1', 'E10.1'], &
             [character(len=32) :: 'nan', 'inf', '-inf'])

  ! --- ES.
  call reals([character(len=8) :: 'ES12.4', 'ES10.3', 'ES11.3', 'ES9.3', 'ES8.3', 'ES10.0', &
                                  'ES12.4E3', 'ES9.2E1', 'ES6.0'], &
             [character(len=32) :: '0', '-0', '1234.5', '-1234.5', '0.00012345', '9.99995', &
                                   '9.9995', '1e100', '1e-100', '5e-324', '2.5', '-3.5', 'nan', &
                                   '-inf'])

  ! --- G: the switch between the F and E forms at both ends of the range, with the
  ! rounding of the boundary values, Ee forms, narrow fields.
  call reals([character(len=8) :: 'G12.4', 'G13.6', 'G15.7', 'G10.3', 'G12.4E3', 'G10.3E1', &
                                  'G9.2', 'G5.3'], &
             [character(len=32) :: '0', '-0', '0.1', '0.09999', '0.099995', '0.0999949', &
                                   '0.5', '1', '9.9995', '9999.4', '9999.5', '10000', &
                                   '123456', '1e100', '-1234.5', '0.01', '99.95', 'nan', 'inf'])
  ! Values whose double lies on or next to a bound 10^s - 0.5 x 10^(s-d) between two forms.
  call reals([character(len=8) :: 'G10.3', 'G12.4', 'G13.6'], &
             [character(len=32) :: '0.9995', '9.995', '999.5', '0.99995', '99.995', '999.95', &
                                   '9.999995', '99999.95', '999999.5', '0.9999995'])
  call reals([character(len=8) :: 'G1.1', 'G3.1', 'G4.1', 'G5.1', 'G8.1', 'G9.1'], &
             [character(len=32) :: 'nan', 'inf', '-inf'])
  call ints([character(len=8) :: 'G12.4', 'G3.1', 'G2.1'], [character(len=24) :: '123', '-42'])

  ! --- A and L.
  call strs([character(len=8) :: 'A', 'A1', 'A3', 'A5', 'A12'], &
            [character(len=16) :: 'abc', 'hello world', 'x'])
  call logs([character(len=8) :: 'L1', 'L3', 'G4.1'])

  ! --- Whole formats: literals, X, repeats, nested groups, "/", items running out and
  ! format reversion.
  call head("(' UNIT CELL PARAMETERS ',3F10.3,3F8.3)", &
            'r:78.123' // tab // 'r:78.123' // tab // 'r:37.0495' // tab // 'r:90' // tab // &
            'r:90' // tab // 'r:120.0005')
  write (*, "(' UNIT CELL PARAMETERS ',3F10.3,3F8.3)") 78.123d0, 78.123d0, 37.0495d0, 90d0, &
      90d0, 120.0005d0
  call tail()

  call head('(1X,A,I5/5X,2(F8.2,1X))', 'a:CELL' // tab // 'i:5' // tab // 'r:1.5' // tab // 'r:2.25')
  write (*, '(1X,A,I5/5X,2(F8.2,1X))') 'CELL', 5, 1.5d0, 2.25d0
  call tail()

  call head('(1X,A,I5/5X,2(F8.2,1X))', 'a:CELL' // tab // 'i:5' // tab // 'r:1.5' // tab // &
            'r:2.25' // tab // 'r:3.125' // tab // 'r:-4' // tab // 'r:5.5')
  write (*, '(1X,A,I5/5X,2(F8.2,1X))') 'CELL', 5, 1.5d0, 2.25d0, 3.125d0, -4d0, 5.5d0
  call tail()

  call head('(I5)', 'i:1' // tab // 'i:-22' // tab // 'i:333')
  write (*, '(I5)') 1, -22, 333
  call tail()

  call head('(I3,2(1X,F5.1))', 'i:1' // tab // 'r:1' // tab // 'r:2' // tab // 'r:3' // tab // &
            'r:4' // tab // 'r:5')
  write (*, '(I3,2(1X,F5.1))') 1, 1d0, 2d0, 3d0, 4d0, 5d0
  call tail()

  call head("(' X=',I3,' Y=',F5.1)", 'i:1' // tab // 'r:1.5' // tab // 'i:2' // tab // 'r:-2.5')
  write (*, "(' X=',I3,' Y=',F5.1)") 1, 1.5d0, 2, -2.5d0
  call tail()

  call head("(' X=',I3,' Y=',F5.1)", 'i:1' // tab // 'r:1.5' // tab // 'i:2')
  write (*, "(' X=',I3,' Y=',F5.1)") 1, 1.5d0, 2
  call tail()

  call head('(A,2(I2))', 'a:a' // tab // 'i:1' // tab // 'i:2' // tab // 'i:3' // tab // &
            'i:4' // tab // 'i:5')
  write (*, '(A,2(I2))') 'a', 1, 2, 3, 4, 5
  call tail()

  call head('(I1,(I2,(I3)),I4)', 'i:1' // tab // 'i:2' // tab // 'i:3' // tab // 'i:4' // tab // &
            'i:5' // tab // 'i:6' // tab // 'i:7' // tab // 'i:8')
  write (*, '(I1,(I2,(I3)),I4)') 1, 2, 3, 4, 5, 6, 7, 8
  call tail()

  call head('(2(I2,2(1X,A1)),A)', 'i:1' // tab // 'a:a' // tab // 'a:b' // tab // 'i:2' // tab // &
            'a:c' // tab // 'a:d' // tab // 'a:end')
  write (*, '(2(I2,2(1X,A1)),A)') 1, 'a', 'b', 2, 'c', 'd', 'end'
  call tail()

  call head("(' A=',I3,' B=',I3,' C=',I3)", 'i:1' // tab // 'i:2')
  write (*, "(' A=',I3,' B=',I3,' C=',I3)") 1, 2
  call tail()

  call head("(' hello',I5,' world')", '')
  write (*, "(' hello',I5,' world')")
  call tail()

  call head("(/,' TITLE',/)", '')
  write (*, "(/,' TITLE',/)")
  call tail()

  call head('(I3//I3)', 'i:1' // tab // 'i:2')
  write (*, '(I3//I3)') 1, 2
  call tail()

  call head('(I3/)', 'i:1')
  write (*, '(I3/)') 1
  call tail()

  call head('(I3,2/I3)', 'i:1' // tab // 'i:2')
  write (*, '(I3,2/I3)') 1, 2
  call tail()

  call head('(I3,3X,/,2X,I3,4X)', 'i:1' // tab // 'i:2')
  write (*, '(I3,3X,/,2X,I3,4X)') 1, 2
  call tail()

  call head("(5X,' A',5X)", '')
  write (*, "(5X,' A',5X)")
  call tail()

  call head("('it''s',I3,"" say """"hi"""""")", 'i:7')
  write (*, "('it''s',I3,"" say """"hi"""""")") 7
  call tail()

  call head("('''',A,'''')", 'a:quoted')
  write (*, "('''',A,'''')") 'quoted'
  call tail()

  call head('( 3i4 , f8.3 , 1x , es10.2 )', 'i:1' // tab // 'i:-2' // tab // 'i:3' // tab // &
            'r:3.14159' // tab // 'r:-0.000123')
  write (*, '( 3i4 , f8.3 , 1x , es10.2 )') 1, -2, 3, 3.14159d0, -0.000123d0
  call tail()

  call head('(3I6,2ES11.3,3F8.1)', 'i:1' // tab // 'i:-2' // tab // 'i:13' // tab // &
            'r:1234.5678' // tab // 'r:12.25' // tab // 'r:1021.44' // tab // 'r:999.96' // tab // &
            'r:12345.67' // tab // 'i:-1' // tab // 'i:0' // tab // 'i:7' // tab // &
            'r:-0.5' // tab // 'r:1e-7' // tab // 'r:0' // tab // 'r:0.05' // tab // 'r:1e6')
  write (*, '(3I6,2ES11.3,3F8.1)') 1, -2, 13, 1234.5678d0, 12.25d0, 1021.44d0, 999.96d0, &
      12345.67d0, -1, 0, 7, -0.5d0, 1d-7, 0d0, 0.05d0, 1d6
  call tail()

  call head('(3G12.4)', 'i:123' // tab // 'r:0.5' // tab // 'a:xyz' // tab // 'l:T')
  write (*, '(3G12.4)') 123, 0.5d0, 'xyz', .true.
  call tail()

  call head('(I4,G12.4,I9,I7,2X,A)', 'i:1' // tab // 'r:15432.7' // tab // 'i:1000' // tab // &
            'i:3' // tab // 'a:data.hkl')
  write (*, '(I4,G12.4,I9,I7,2X,A)') 1, 15432.7d0, 1000, 3, 'data.hkl'
  call tail()

  call head("(' EXIT',L2,A4,' END')", 'l:F' // tab // 'a:ab')
  write (*, "(' EXIT',L2,A4,' END')") .false., 'ab'
  call tail()

  call head('(2(A,1X),A)', 'a:abc' // tab // 'a:' // tab // 'a:def')
  write (*, '(2(A,1X),A)') 'abc', '', 'def'
  call tail()

  call head("(2(' [',I2,']'))", 'i:1' // tab // 'i:2' // tab // 'i:3')
  write (*, "(2(' [',I2,']'))") 1, 2, 3
  call tail()

  call head('(E12.4E3,1X,ES10.2E1,1X,G11.4E2)', 'r:1e-200' // tab // 'r:5e9' // tab // 'r:1e-5')
  write (*, '(E12.4E3,1X,ES10.2E1,1X,G11.4E2)') 1d-200, 5d9, 1d-5
  call tail()

  call head('(2(2X,2I3)/)', 'i:1' // tab // 'i:2' // tab // 'i:3' // tab // 'i:4' // tab // &
            'i:5')
  write (*, '(2(2X,2I3)/)') 1, 2, 3, 4, 5
  call tail()

  ! Blanks of an X are written before the next data item even when it writes nothing, but
  ! not at the end of a record.
  call head('(A,1X,A)', 'a:abc' // tab // 'a:')
  write (*, '(A,1X,A)') 'abc', ''
  call tail()

  call head('(I3,1X,I3)', 'i:1')
  write (*, '(I3,1X,I3)') 1
  call tail()

  call head("(I3,(' x'))", 'i:1')
  write (*, "(I3,(' x'))") 1
  call tail()

  call head('()', '')
  write (*, '()')
  call tail()

contains

  subroutine head(fmt, items)
    character(len=*), intent(in) :: fmt, items
    if (len(items) > 0) then
      write (*, '(A)') '@@CASE' // tab // fmt // tab // items
    else
      write (*, '(A)') '@@CASE' // tab // fmt
    end if
  end subroutine

  subroutine tail()
    write (*, '(A)') '@@END'
  end subroutine

  subroutine reals(descs, vals)
    character(len=*), intent(in) :: descs(:), vals(:)
    character(len=64) :: fmt
    real(8) :: x
    integer :: i, j
    do i = 1, size(descs)
      fmt = '(' // trim(descs(i)) // ')'
      do j = 1, size(vals)
        read (vals(j), *) x
        call head(trim(fmt), 'r:' // trim(vals(j)))
        write (*, fmt) x
        call tail()
      end do
    end do
  end subroutine

  subroutine ints(descs, vals)
    character(len=*), intent(in) :: descs(:), vals(:)
    character(len=64) :: fmt
    integer(8) :: k
    integer :: i, j
    do i = 1, size(descs)
      fmt = '(' // trim(descs(i)) // ')'
      do j = 1, size(vals)
        read (vals(j), *) k
        call head(trim(fmt), 'i:' // trim(vals(j)))
        write (*, fmt) k
        call tail()
      end do
    end do
  end subroutine

  subroutine strs(descs, vals)
    character(len=*), intent(in) :: descs(:), vals(:)
    character(len=64) :: fmt
    integer :: i, j
    do i = 1, size(descs)
      fmt = '(' // trim(descs(i)) // ')'
      do j = 1, size(vals)
        call head(trim(fmt), 'a:' // trim(vals(j)))
        write (*, fmt) trim(vals(j))
        call tail()
      end do
    end do
  end subroutine

  subroutine logs(descs)
    character(len=*), intent(in) :: descs(:)
    character(len=64) :: fmt
    integer :: i
    do i = 1, size(descs)
      fmt = '(' // trim(descs(i)) // ')'
      call head(trim(fmt), 'l:T')
      write (*, fmt) .true.
      call tail()
      call head(trim(fmt), 'l:F')
      write (*, fmt) .false.
      call tail()
    end do
  end subroutine

end program format_golden
