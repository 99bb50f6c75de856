# Installs a build into a fresh prefix and builds examples/first_page.c against the installed copy twice, through the
# CMake package and through pkg-config, and runs both.
# usage: cmake -DBUILD=<build dir> -DWORK=<scratch dir> -DSOURCE=<source dir> -DCC=<C compiler> -DGENERATOR=<gen>
#              -DPKG_CONFIG=<pkg-config> [-DSANITIZE=<sanitizers>] -P check_install.cmake
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(failed)
        string(REPLACE ";" " " command "${ARGN}")
        message(FATAL_ERROR "${command} failed:\n${out}")
    endif()
    set(output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})

file(GLOB libdir LIST_DIRECTORIES true ${prefix}/lib*)
foreach(file
        libvym_velk.so libvym_velk.so.2 libvym_velk.so.2.7.0 librevorav.so librevorav.so.2 librevorav.so.2.7.0
        cmake/vym_velk/vym_velkConfig.cmake cmake/vym_velk/vym_velkConfigVersion.cmake pkgconfig/vym_velk.pc)
    if(NOT EXISTS ${libdir}/${file})
        message(FATAL_ERROR "the install lacks ${file}")
    endif()
endforeach()
foreach(header vym_velk/builder.h vym_velk/renderer.h vym_velk/spool.h revorav/memory.h)
    if(NOT EXISTS ${prefix}/include/${header})
        message(FATAL_ERROR "the install lacks the header ${header}")
    endif()
endforeach()

set(flags "")
if(SANITIZE)
    set(flags "-fsanitize=${SANITIZE}")
endif()
set(first_page ${SOURCE}/examples/first_page.c)
set(library_path "LD_LIBRARY_PATH=${libdir}")

# Through the CMake package.
run(${CMAKE_COMMAND} -S ${SOURCE}/tests/install/consumer -B ${WORK}/package -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${CC} "-DCMAKE_C_FLAGS=${flags}" -DCMAKE_PREFIX_PATH=${prefix} -DFIRST_PAGE=${first_page})
run(${CMAKE_COMMAND} --build ${WORK}/package)
run(${CMAKE_COMMAND} -E env ${library_path} ${WORK}/package/first_page)
message(STATUS "CMake package: ${output}")

# Through pkg-config.
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${libdir}/pkgconfig PKG_CONFIG_LIBDIR=${libdir}/pkgconfig
    ${PKG_CONFIG} --cflags --libs vym_velk)
string(STRIP "${output}" pkg_flags)
separate_arguments(pkg_flags UNIX_COMMAND "${pkg_flags}")
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CC} -std=c11 ${flags} ${first_page} ${pkg_flags} -o ${WORK}/first_page_pkg_config)
run(${CMAKE_COMMAND} -E env ${library_path} ${WORK}/first_page_pkg_config)
message(STATUS "pkg-config: ${output}")
