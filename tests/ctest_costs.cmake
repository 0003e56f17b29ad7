# The longest tests, in seconds of one core (as once measured under AddressSanitizer; the
# instrumented build's suites follow at the end). ctest starts tests in
# descending order of cost: on two cores a long test started last would leave the other idle
# at the end. After a run ctest orders by the times it measured instead; these stand in for
# them in a fresh build directory. A name no build defines is ignored. (The tests that share a
# lock are given theirs where they are defined.)
set_tests_properties(ProgramOnX.WindowTests PROPERTIES COST 39)
set_tests_properties(OrganInput.BuildsAndPlaysAtEveryDeviceRate PROPERTIES COST 35)
set_tests_properties(RenderTool.DemoAndHymnWithPedalPeakUnderMinusThreeDbWithoutTheLimiter
                     PROPERTIES COST 30)
set_tests_properties(OrganResources.PipesOutOfReachOfTheStartsAreFoundByRaisingTheWind
                     PROPERTIES COST 24)
set_tests_properties(OrganInput.DamagedParameterFilesAreRefusedWithTheirPlaceOrBuild
                     PROPERTIES COST 23)
set_tests_properties(RenderTool.RejectsBadInputWithOneLineNamingItsPlace PROPERTIES COST 23)
set_tests_properties(TransportDevices.AnOffLineRenderDetachesThenReattachesTheDevices
                     PROPERTIES COST 22)
set_tests_properties(OrganResources.RevoicedPipesGlideWithoutAStepAndReleasedPipesFallSilent
                     PROPERTIES COST 21)
set_tests_properties(RenderTool.OldDefaultTailDecaysAtTheRoomsDesignedRate PROPERTIES COST 21)
set_tests_properties(OrganResources.BuildsAndSoundsAtLowDeviceRates PROPERTIES COST 19)
set_tests_properties(OrganResources.BuildingAndRebuildingTheOrganIsSilent PROPERTIES COST 18)
set_tests_properties(Bounce.NamesFilesInAFolderAfterTheSequenceOrItsPlaylistEntry
                     PROPERTIES COST 16)
set_tests_properties(Processor.TimerReportsDispatchedMidiWithEngineTimesAndUserInterfaceChanges
                     PROPERTIES COST 16)
set_tests_properties(Bounce.WritesEveryFormatThatItsOwnReaderReadsBack PROPERTIES COST 16)
set_tests_properties(AlsaAudioTest.PlaysASineIntoTheFilePlugin PROPERTIES COST 15)
# The instrumented build's longest suites (it runs a suite to a process).
foreach(suite_cost "RenderTool.*=105" "OrganResources.*=70" "OrganInput.*=54" "Processor.*=48"
                   "ConsoleManager.*=41" "OrganResources/EveryVoice.*=40" "FrontPanel.*=36"
                   "TransportPath.*=35" "ChannelsAndBlocks/ProcessorRender.*=34"
                   "TransportDevices.*=33" "Bounce.*=28" "Tools.*=26")
  string(REPLACE "=" ";" suite_cost "${suite_cost}")
  list(GET suite_cost 0 suite)
  list(GET suite_cost 1 cost)
  set_tests_properties("${suite}" PROPERTIES COST ${cost})
endforeach()
