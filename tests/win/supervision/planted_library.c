/* A library planted beside the test programs under a system library's name. The
   binding layer must never load it in place of the system's copy. */
__declspec(dllexport) int PlantedMarker(void) { return 42; }
