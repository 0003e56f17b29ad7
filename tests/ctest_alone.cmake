# Tests that judge what the program plays in real time, against a server that does not wait
# for it, run with no other test beside them: sharing the cores with another test's work, the
# program misses cycles and no take of it can be judged. A name no build defines is ignored.
set_tests_properties(ProgramOnJack.PlaysSavesASessionAndOutlivesTheServer
                     PROPERTIES RUN_SERIAL TRUE)
