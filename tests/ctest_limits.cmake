# The tests that start the whole program on servers of their own: their bounds for a hang (the
# program's start, its organ's build, its quit) are each generous for a loaded machine and add
# up past the default limit. They share the cores with other tests: their JACK server waits for
# the program in every cycle, so what it plays does not depend on how busy the machine is.
# A name no build defines is ignored.
set_tests_properties(ProgramOnX.WindowTests
                     ProgramOnJack.PlaysSavesASessionAndOutlivesTheServer
                     ProgramOnJack.SessionSaveAndQuitWritesThePreferencesAndEndsTheProgram
                     Desktop.FirstStartChoosesTheJackDeviceAndPlaysThenEveryPanelOpensAndTheQuitSaves
                     Desktop.ClosingTheWindowWithEveryPanelShownExitsCleanlyAndSaves
                     ZoomDesktop.EveryZoomOnALargeScreenShowsTheWholeConsoleAndOptionsAndPicksAreStored
                     ZoomDesktop.AStoredZoomTooLargeForTheScreenStartsAtTheLargestThatFitsAndStaysStored
                     PROPERTIES TIMEOUT 900)
