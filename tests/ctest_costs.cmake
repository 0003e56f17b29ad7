# The longest tests, in seconds of one core under AddressSanitizer. ctest starts tests in
# descending order of cost: on two cores a long test started last would leave the other idle
# at the end. After a run ctest orders by the times it measured instead; these stand in for
# them in a fresh build directory. A name no build defines is ignored.
set_tests_properties(ProgramOnX.WindowTests PROPERTIES COST 61)
set_tests_properties(OrganInput.DamagedParameterFilesAreRefusedWithTheirPlaceOrBuild
                     PROPERTIES COST 42)
set_tests_properties(Processor.OfflineRenderUsesTheExportSettingsAndRestoresTheUsers
                     PROPERTIES COST 41)
set_tests_properties(TransportDevices.AnOffLineRenderDetachesThenReattachesTheDevices
                     PROPERTIES COST 41)
set_tests_properties(ConsoleManager.EditorIsOneAtATimeAndBalloonsFindTheOutermostContainer
                     PROPERTIES COST 39)
set_tests_properties(Bounce.WritesEveryFormatThatItsOwnReaderReadsBack PROPERTIES COST 34)
set_tests_properties(OrganInput.BuildsAndPlaysAtEveryDeviceRate PROPERTIES COST 32)
set_tests_properties(ProgramOnJack.PlaysSavesASessionAndOutlivesTheServer PROPERTIES COST 31)
set_tests_properties(OrganResources.VoicesSoundTheModelsFrequencyAtOtherRates PROPERTIES COST 29)
set_tests_properties(RenderTool.KilledMidRenderLeavesNothingAtTheTarget PROPERTIES COST 28)
set_tests_properties(ProgramOnJack.SessionSaveAndQuitWritesThePreferencesAndEndsTheProgram
                     PROPERTIES COST 27)
set_tests_properties(TransportDevices.MapsTheOrganOntoEightOutputs PROPERTIES COST 26)
set_tests_properties(RenderTool.OldDefaultTailDecaysAtTheRoomsDesignedRate PROPERTIES COST 24)
set_tests_properties(OrganResources.PipesOutOfReachOfTheStartsAreFoundByRaisingTheWind
                     PROPERTIES COST 24)
set_tests_properties(RenderTool.DemoAndHymnWithPedalPeakUnderMinusThreeDbWithoutTheLimiter
                     PROPERTIES COST 23)
set_tests_properties(OrganResources.BuildsAndSoundsAtLowDeviceRates PROPERTIES COST 21)
set_tests_properties(RenderTool.DryDemoPlaysInTuneBelowFullScaleWithAnAudibleStopChange
                     PROPERTIES COST 19)
