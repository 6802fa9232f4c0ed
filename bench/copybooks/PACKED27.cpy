      * 27-BYTE RECORDS OF FIVE PACKED-DECIMAL FIELDS (bench/compare).
       01  PACKED-RECORD.
           05  AMOUNT-1        PIC S9(9)V99 COMP-3.
           05  AMOUNT-2        PIC S9(9)V99 COMP-3.
           05  COUNT-1         PIC S9(7)    COMP-3.
           05  COUNT-2         PIC S9(7)    COMP-3.
           05  TOTAL           PIC S9(11)V99 COMP-3.
