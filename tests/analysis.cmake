# Run modes 3, 5 and 6 on the snapshots and snipshots of a run made without
# output lists, from binary initial conditions: names from each output's own
# time, catalogues equal to the run's own (h5py), those of a snipshot
# against those of the snapshot of its time and recomputed from its blocks,
# and the stops for numbers with no output or with two.
pcx_add_process_test(analysis_runs SOURCES analysis_runs.cpp DEPENDS make_ics)
target_compile_definitions(analysis_runs PRIVATE MAKE_ICS="$<TARGET_FILE:make_ics>")
