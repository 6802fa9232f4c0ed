000100* ACCOUNT MASTER RECORD: TEXT, ZONED, PACKED AND BINARY FIELDS.   ACCTS001
000200 01  ACCOUNT-RECORD.                                              ACCTS002
000300     05  ACCT-ID             PIC X(8).                            ACCTS003
000400     05  ACCT-NAME           PIC X(20).                           ACCTS004
000500     05  ACCT-TYPE           PIC X.                               ACCTS005
000600         88  ACCT-PERSONAL   VALUE 'P'.                           ACCTS006
000700     05  BALANCE             PIC S9(9)V99 COMP-3.                 ACCTS007
000800     05  CREDIT-LIMIT        PIC 9(7)V99.                         ACCTS008
000900     05  RATE                PIC SV9(4) COMP.                     ACCTS009
001000     05  OPENED.                                                  ACCTS010
001100         10  OPENED-YEAR     PIC 9(4).                            ACCTS011
001200         10  OPENED-MONTH    PIC 99.                              ACCTS012
001300     05  TXN-COUNT           PIC S9(4) COMP.                      ACCTS013
001400     05  FILLER              PIC X(4).                            ACCTS014
