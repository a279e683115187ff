# Stellar populations: IMF, lifetimes, yield tables, mass and metal release,
# the stellar-evolution files of start-up.

# Synthetic yield tables made by tools/make_yield_tables at build time:
# "yieldtables" is the fixture's YieldTablePath, read by every run of the
# tests; the proportional model and a table set whose AGB file lacks neon
# serve the stellar tests.
set(PCX_YIELD_TABLE_FILES)
function(pcx_yield_table_set set_name)
  set(dir ${CMAKE_BINARY_DIR}/${set_name})
  set(outputs ${dir}/SNIa.hdf5 ${dir}/SNII.hdf5 ${dir}/AGB.hdf5 ${dir}/Lifetimes.hdf5)
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND $<TARGET_FILE:make_yield_tables> --out ${dir} ${ARGN}
    DEPENDS make_yield_tables)
  set(PCX_YIELD_TABLE_FILES ${PCX_YIELD_TABLE_FILES} ${outputs} PARENT_SCOPE)
endfunction()
pcx_yield_table_set(yieldtables)
pcx_yield_table_set(yieldtables_proportional --proportional)
pcx_yield_table_set(yieldtables_agb_without_neon --omit AGB:Neon)
add_custom_target(pcx_yield_tables ALL DEPENDS ${PCX_YIELD_TABLE_FILES})

# IMF, lifetimes, elapsed time, the tables as every task holds them, the
# release of populations and of star particles, the stellar-evolution files.
pcx_add_mpi_test(stars_population SOURCES stars_population.cpp NPROCS 1 3)

# The stops of the stellar model with their messages and codes, and the
# start-up of a whole run that reads the tables and writes the files.
pcx_add_driver(stars_driver drivers/stars_driver.cpp)
pcx_add_process_test(stars_stops SOURCES stars_stops.cpp DEPENDS stars_driver make_ics)
target_compile_definitions(stars_stops PRIVATE DRIVER="$<TARGET_FILE:stars_driver>" MAKE_ICS="$<TARGET_FILE:make_ics>")

# Stellar feedback and enrichment against brute-force sums over the gas, on
# 1 and 3 tasks; synchronisation of heated gas; the stellar-model logs.
pcx_add_mpi_test(stars_feedback
                 SOURCES stars_feedback.cpp tree_support.cpp domain_decomp_store.cpp NPROCS 1 3)
