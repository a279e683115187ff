# Short-range tree gravity, its work accounting and the Ewald tables:
# the walk against brute-force sums and the spline kernel, the cost slots
# and the timings record, the tree-mesh force and potential against an Ewald
# sum, and the correction tables against an Ewald sum with another splitting
# parameter.
set(PCX_GRAVITY_SUPPORT gravity_support.cpp tree_support.cpp domain_decomp_store.cpp)
pcx_add_mpi_test(gravity_shortrange SOURCES gravity_shortrange.cpp ${PCX_GRAVITY_SUPPORT} NPROCS 1 2 3 4)
pcx_add_mpi_test(gravity_treepm SOURCES gravity_treepm.cpp ${PCX_GRAVITY_SUPPORT} NPROCS 1 2 3 4)
pcx_add_mpi_test(gravity_ewald SOURCES gravity_ewald.cpp ${PCX_GRAVITY_SUPPORT} NPROCS 1 2 3 4)

# The program once more with another periodic mesh, for the runs whose
# results must not depend on the mesh: twice as many cells per side, or
# half as many where twice would not fit the periodic mesh's 32-bit cell
# numbers.  Only the sources that read PMGRID are compiled again; the core
# library supplies everything else, and its own copies of those sources stay
# out of the link because the objects built here define every symbol they
# would bring.
set(PCX_PMGRID_SOURCES pm_periodic.cpp pm_nonperiodic.cpp compile_time_info.cpp)
file(GLOB_RECURSE pcx_all_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.h)
foreach(src ${pcx_all_sources})
  get_filename_component(src_name ${src} NAME)
  file(STRINGS ${src} pmgrid_lines REGEX "PMGRID")
  if(pmgrid_lines AND NOT src_name IN_LIST PCX_PMGRID_SOURCES AND NOT src_name STREQUAL "config.h")
    message(FATAL_ERROR "${src} reads PMGRID: list it in PCX_PMGRID_SOURCES (tests/gravity.cmake)")
  endif()
endforeach()
math(EXPR PCX_OTHER_PMGRID "2 * ${PCX_PMGRID}")
if(PCX_OTHER_PMGRID GREATER 1024)
  math(EXPR PCX_OTHER_PMGRID "${PCX_PMGRID} / 2")
endif()
list(TRANSFORM PCX_PMGRID_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/src/ OUTPUT_VARIABLE pcx_pmgrid_paths)
add_library(pcx_other_mesh_objects OBJECT ${CMAKE_SOURCE_DIR}/src/main.cpp ${pcx_pmgrid_paths})
get_target_property(pcx_core_definitions pcorvex_core INTERFACE_COMPILE_DEFINITIONS)
list(FILTER pcx_core_definitions EXCLUDE REGEX "^PCX_PMGRID=")
get_target_property(pcx_core_includes pcorvex_core INTERFACE_INCLUDE_DIRECTORIES)
get_target_property(pcx_core_libraries pcorvex_core INTERFACE_LINK_LIBRARIES)
target_compile_definitions(pcx_other_mesh_objects PRIVATE ${pcx_core_definitions} PCX_PMGRID=${PCX_OTHER_PMGRID})
target_include_directories(pcx_other_mesh_objects PRIVATE ${pcx_core_includes})
target_link_libraries(pcx_other_mesh_objects PRIVATE ${pcx_core_libraries})
add_executable(P-Corvex-other-mesh $<TARGET_OBJECTS:pcx_other_mesh_objects>)
target_link_libraries(P-Corvex-other-mesh PRIVATE pcorvex_core)

# Whole runs of a uniform box: every particle is of a high-resolution type,
# so the region fills the box and takes no isolated mesh.  The power
# spectrum of the last snapshot is measured again on 1 and 3 tasks; the
# energy log of a pancake is written by the program with both meshes.
pcx_add_process_test(gravity_zeldovich SOURCES gravity_zeldovich.cpp DEPENDS make_ics P-Corvex-other-mesh)
target_compile_definitions(gravity_zeldovich PRIVATE MAKE_ICS="$<TARGET_FILE:make_ics>"
  PCX_EXECUTABLE_OTHER_MESH="$<TARGET_FILE:P-Corvex-other-mesh>" OTHER_PMGRID=${PCX_OTHER_PMGRID})
set_tests_properties(gravity_zeldovich PROPERTIES PROCESSORS 3)
