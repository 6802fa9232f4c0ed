      * 300-BYTE RECORDS: TWENTY ZONED FIELDS AND A TEXT (bench/compare).
       01  ZONED-RECORD.
           05  AMOUNT          PIC S9(9)V99 OCCURS 20 TIMES.
           05  REMARK          PIC X(80).
