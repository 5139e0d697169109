# What `cmake --install BUILD [--prefix P]` puts where, and the Debian package that `cpack` makes
# of the same files (scripts/package.sh). Every path is relative to the prefix:
#   lib/quillmere/quillmere                the CGI program; a site links to it as its quillmere.cgi
#   bin/quillmere-*                        the site tools
#   share/man/man8, man1                   the manual pages, compressed
#   share/doc/quillmere                    README, DEPLOY, SECURITY, copyright, changelog
#   share/quillmere/examples/site          the demo site, its quillmere.cgi linking to the program
#   share/quillmere/deploy                 the web server configurations that DEPLOY.md fills in
#   share/perl5/Quillmere/Request.pm       the Perl helper module, where perl finds it
# Nothing that a program reads at run time lives under share/doc.
include(GNUInstallDirs)

set(QUILLMERE_INSTALL_PROGRAMDIR "lib/quillmere" CACHE STRING
  "Where the CGI program goes, relative to the prefix")
set(QUILLMERE_INSTALL_DATADIR "${CMAKE_INSTALL_DATADIR}/quillmere")
set(QUILLMERE_INSTALL_SITEDIR "${QUILLMERE_INSTALL_DATADIR}/examples/site")

# The site tools: the target of each is also the name of its program and of its manual page,
# man/NAME.1.in. A new tool (the tracer, the FastCGI responder) is one more name here.
set(QUILLMERE_SITE_TOOLS quillmere-check quillmere-export quillmere-trace quillmere-fcgi)

# The Perl helper module goes where Debian's perl looks for modules: under the package's prefix
# /usr that is perl's vendor directory, share/perl5; under another prefix, perl's site directory
# relative to its site prefix (share/perl/5.36.0 on Debian 12, searched under /usr/local).
set(QUILLMERE_INSTALL_PERLDIR "" CACHE STRING
  "Where the Perl helper module goes, relative to the prefix (empty: where perl looks under it)")
set(perl_dir "${QUILLMERE_INSTALL_PERLDIR}")
if(NOT perl_dir)
  set(perl_dir share/perl5)
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    execute_process(COMMAND perl -MConfig -MFile::Spec -e
      [[print File::Spec->abs2rel($Config{installsitelib}, $Config{siteprefixexp})]]
      OUTPUT_VARIABLE perl_site_dir RESULT_VARIABLE perl_status ERROR_QUIET)
    if(perl_status EQUAL 0 AND perl_site_dir AND NOT perl_site_dir MATCHES "^(/|\\.\\.)")
      set(perl_dir "${perl_site_dir}")
    endif()
  endif()
endif()

install(TARGETS quillmere RUNTIME DESTINATION ${QUILLMERE_INSTALL_PROGRAMDIR})
install(TARGETS ${QUILLMERE_SITE_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES perl/Quillmere/Request.pm DESTINATION ${perl_dir}/Quillmere)

# An installed quillmere-export runs the installed program: the path from bin/ to it, which the
# tool resolves against its own directory. Built in place, it runs the program next to it.
function(quillmere_full_path out path)
  if(IS_ABSOLUTE "${path}")
    set(${out} "${path}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${path}" PARENT_SCOPE)
  endif()
endfunction()
quillmere_full_path(program_full "${QUILLMERE_INSTALL_PROGRAMDIR}/quillmere")
quillmere_full_path(site_full "${QUILLMERE_INSTALL_SITEDIR}")
file(RELATIVE_PATH export_to_program "${CMAKE_INSTALL_FULL_BINDIR}" "${program_full}")
target_compile_definitions(quillmere-export PRIVATE
  QUILLMERE_INSTALLED_PROGRAM="${export_to_program}")

# Manual pages carry the version and the installed paths; they are installed compressed, as man
# reads them and as Debian requires. gzip -n keeps the name and time out of the file, so that every
# build makes the same bytes.
set(QUILLMERE_PROGRAM_PATH "${program_full}")
set(QUILLMERE_SITE_PATH "${site_full}")
set(QUILLMERE_DOC_PATH "${CMAKE_INSTALL_FULL_DOCDIR}")
set(QUILLMERE_MAN_PAGES "quillmere.8")
foreach(tool ${QUILLMERE_SITE_TOOLS})
  list(APPEND QUILLMERE_MAN_PAGES "${tool}.1")
endforeach()
set(compressed_pages)
foreach(page ${QUILLMERE_MAN_PAGES})
  configure_file(${CMAKE_SOURCE_DIR}/man/${page}.in ${CMAKE_BINARY_DIR}/man/${page} @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.gz
    COMMAND gzip -9 -n -f -k ${CMAKE_BINARY_DIR}/man/${page}
    DEPENDS ${CMAKE_BINARY_DIR}/man/${page} VERBATIM)
  list(APPEND compressed_pages ${CMAKE_BINARY_DIR}/man/${page}.gz)
  string(REGEX REPLACE ".*\\." "" section "${page}")
  install(FILES ${CMAKE_BINARY_DIR}/man/${page}.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

# The package's changelog and copyright file are the documentation's too. The copyright file is
# LICENSE in Debian's format: the holder from its "Copyright (c)" line, and the text after it with
# each line indented and each empty line a lone ".".
file(READ ${CMAKE_SOURCE_DIR}/LICENSE licence)
if(NOT licence MATCHES "\nCopyright \\(c\\) ([^\n]+)\n+(.+[^\n])\n*$")
  message(FATAL_ERROR "LICENSE has no \"Copyright (c)\" line followed by the licence's text")
endif()
set(QUILLMERE_COPYRIGHT "${CMAKE_MATCH_1}")
string(REPLACE "\n\n" "\n.\n" QUILLMERE_LICENSE_TEXT " ${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " QUILLMERE_LICENSE_TEXT "${QUILLMERE_LICENSE_TEXT}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/LICENSE
  ${CMAKE_SOURCE_DIR}/packaging/changelog)
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright
  @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/packaging/changelog
    ${CMAKE_BINARY_DIR}/packaging/changelog
  COMMAND gzip -9 -n -f ${CMAKE_BINARY_DIR}/packaging/changelog
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(quillmere_install_files ALL DEPENDS ${compressed_pages}
  ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES README.md DEPLOY.md SECURITY.md ${CMAKE_BINARY_DIR}/packaging/copyright
  ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The changelog's newest entry names the version above, so that the package never goes out with
# a history that ends at an older one.
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^quillmere \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with \"${changelog_top}\": "
    "its newest entry must be for version ${PROJECT_VERSION}")
endif()

# The demo site, with its quillmere.cgi linking to the installed program by a relative path, so
# that the link holds under any prefix. (The source tree's link points at build/quillmere.)
install(DIRECTORY examples/site/ DESTINATION ${QUILLMERE_INSTALL_SITEDIR}
  PATTERN quillmere.cgi EXCLUDE PATTERN quillmere.cfg EXCLUDE)
file(RELATIVE_PATH site_to_program "${site_full}" "${program_full}")
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging/site)
file(CREATE_LINK ${site_to_program} ${CMAKE_BINARY_DIR}/packaging/site/quillmere.cgi SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/site/quillmere.cgi
  DESTINATION ${QUILLMERE_INSTALL_SITEDIR})
# The demo's configuration finds the Perl module through PERL5LIB: in the source tree by a path
# relative to its pages, installed by the module directory's absolute path, made at install time so
# that it names the prefix the files go to and holds for a copy of the site made elsewhere.
file(READ examples/site/quillmere.cfg demo_configuration)
set(perl5lib_line "\nPERL5LIB +[^\n]*\n")
if(NOT demo_configuration MATCHES "${perl5lib_line}")
  message(FATAL_ERROR "examples/site/quillmere.cfg has no PERL5LIB line to point at the module")
endif()
string(REGEX REPLACE "${perl5lib_line}" "\nPERL5LIB     @QUILLMERE_PERL_LIBRARY@\n"
  demo_configuration "${demo_configuration}")
file(WRITE ${CMAKE_BINARY_DIR}/packaging/site/quillmere.cfg.in "${demo_configuration}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/examples/site/quillmere.cfg)
if(IS_ABSOLUTE "${perl_dir}")
  set(perl_library "${perl_dir}")
else()
  set(perl_library "\${CMAKE_INSTALL_PREFIX}/${perl_dir}")
endif()
install(CODE "set(QUILLMERE_PERL_LIBRARY \"${perl_library}\")
  configure_file(\"${CMAKE_BINARY_DIR}/packaging/site/quillmere.cfg.in\"
    \"${CMAKE_BINARY_DIR}/packaging/site/quillmere.cfg\" @ONLY)")
install(FILES ${CMAKE_BINARY_DIR}/packaging/site/quillmere.cfg
  DESTINATION ${QUILLMERE_INSTALL_SITEDIR})
install(DIRECTORY deploy/ DESTINATION ${QUILLMERE_INSTALL_DATADIR}/deploy)

# Findings of Debian's package checker that are right for this package, each with its reason.
# Debian's own tree only: the component is left out of a plain `cmake --install`.
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME quillmere COMPONENT debian EXCLUDE_FROM_ALL)

# The Debian package: scripts/package.sh runs cpack on a build tree configured for it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmere)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT
  "Quillmere maintainers <maintainers@users.noreply.c-seed-209d98db.example>")
# The package installs under /usr, and the manual pages name the paths of the configured prefix,
# so a tree configured for another prefix makes no package (packaging/cpack-options.cmake).
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_QUILLMERE_CONFIGURED_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/packaging/cpack-options.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/strip.cmake)
set(CPACK_QUILLMERE_STRIP "${CMAKE_STRIP}")
# The default tree and the Debian-only component, into one package.
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${CMAKE_BINARY_DIR};quillmere;ALL;/" "${CMAKE_BINARY_DIR};quillmere;debian;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Depends: what dpkg-shlibdeps finds the binaries linked against (the site tools: the C and C++
# libraries). The CGI program is linked statically and needs nothing; Perl regions run through
# /usr/bin/perl, which perl-base, an essential package, provides; the full perl library is what
# site scripts usually expect. The Perl helper module decodes with URI::Escape and escapes with
# HTML::Entities.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "liburi-perl, libhtml-parser-perl")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "perl")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "apache2 | lighttpd | nginx, fcgiwrap")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CGI template server")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "A web server starts quillmere once per request, in a site's directory. It\n"
  "reads the site's configuration and alias files, takes the request's\n"
  "parameters as variables, finds the template that the request's entry point\n"
  "names, and processes it in passes (inserting variables, assigning them,\n"
  "including files, running server-side Perl regions) until a pass changes\n"
  "nothing. Then it writes the page.\n"
  "\n"
  "The package holds the CGI program, the site tools quillmere-check (reports\n"
  "what a request would pass over in silence), quillmere-trace (runs one\n"
  "request and reports what it did, step by step) and quillmere-export (renders\n"
  "entry points to static files), a demo site, and configurations for Apache\n"
  "httpd, lighttpd, and nginx with fcgiwrap.")
include(CPack)
