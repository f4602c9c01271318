"""scripts/check-layout.py against small trees: a tree that keeps to its
table passes; each kind of difference (an include or a link the table does
not list, a listed folder that nothing includes or links) is named with the
folder, the other folder and where it was found."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layout.py"

TABLE = """# Working on it

## Layout

```
app  -> loop (and loop/qt), core       (only with SOMETHING)
core, loop -> base
```
"""

# A tree that keeps to TABLE: app includes and links core, loop and
# loop/qt; core and loop (and loop/qt, part of loop) include and link base.
FILES = {
    "src/CMakeLists.txt": "add_subdirectory(base)\n",
    "src/base/CMakeLists.txt": "add_library(x_base STATIC Base.h)\n",
    "src/base/Base.h": "#pragma once\n",
    "src/core/CMakeLists.txt": "add_library(x_core STATIC Core.cpp)\n"
                               "target_link_libraries(x_core PUBLIC x_base PRIVATE yaml-cpp::yaml-cpp)\n",
    "src/core/Core.cpp": '#include "core/Core.h"\n#include "base/Base.h"\n#include <vector>\n',
    "src/core/Core.h": "#pragma once\n",
    "src/loop/CMakeLists.txt": "add_library(x_loop STATIC Loop.h)\n"
                               "target_link_libraries(x_loop PUBLIC x_base)\nadd_subdirectory(qt)\n",
    "src/loop/Loop.h": '#pragma once\n#include "base/Base.h"\n',
    "src/loop/qt/CMakeLists.txt": "add_library(x_loop_qt STATIC QtLoop.h)\n"
                                  "target_link_libraries(x_loop_qt PUBLIC x_loop x_base Qt6::Core)\n",
    "src/loop/qt/QtLoop.h": '#pragma once\n#include "loop/Loop.h"\n#include "base/Base.h"\n',
    "src/app/CMakeLists.txt": "add_library(x_app STATIC Main.cpp)\n"
                              "target_link_libraries(x_app\n  PUBLIC x_core x_loop # the loop\n"
                              "  PRIVATE $<$<BOOL:ON>:x_loop_qt>)\ntarget_link_libraries(x_app PRIVATE x_loop_qt)\n"
                              "add_executable(x-program Main.cpp)\ntarget_link_libraries(x-program PRIVATE x_app)\n",
    "src/app/Main.cpp": '#include "core/Core.h"\n#include "loop/Loop.h"\n#include "loop/qt/QtLoop.h"\n',
}


def run(changes):
    """The script's status and error lines on FILES with `changes` (a path
    and its new text, or None to remove the file) applied."""
    with tempfile.TemporaryDirectory() as root:
        files = dict(FILES, **{"CONTRIBUTING.md": TABLE})
        files.update(changes)
        for path, text in files.items():
            if text is None:
                continue
            target = pathlib.Path(root) / path
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(text, encoding="utf-8")
        done = subprocess.run([sys.executable, str(SCRIPT), root], capture_output=True, text=True)
        return done.returncode, [line for line in done.stderr.splitlines() if "difference(s)" not in line]


class CheckLayout(unittest.TestCase):
    def test_a_tree_that_keeps_to_its_table_passes(self):
        self.assertEqual(run({}), (0, []))

    def test_each_difference_is_named(self):
        cases = [
            ("an include the table does not list",
             {"src/base/Base.h": '#pragma once\n#include "core/Core.h"\n'},
             ["check-layout: base includes from core (src/base/Base.h), which CONTRIBUTING.md does not list for base"]),
            ("a subfolder's include is its folder's",
             {"src/loop/qt/QtLoop.h": '#pragma once\n#include "core/Core.h"\n#include "loop/Loop.h"\n'},
             ["check-layout: loop includes from core (src/loop/qt/QtLoop.h), which CONTRIBUTING.md does not list "
              "for loop"]),
            ("a listed folder that nothing includes",
             {"src/app/Main.cpp": '#include "core/Core.h"\n#include "loop/Loop.h"\n'},
             ["check-layout: CONTRIBUTING.md says app -> loop/qt, but app includes from no loop/qt"]),
            ("a link the table does not list",
             {"src/core/CMakeLists.txt": "add_library(x_core STATIC Core.cpp)\n"
                                         "target_link_libraries(x_core PUBLIC x_base x_loop)\n"},
             ["check-layout: core links loop (src/core/CMakeLists.txt), which CONTRIBUTING.md does not list for core"]),
            ("a listed folder that is only linked through another",
             {"src/app/CMakeLists.txt": "add_library(x_app STATIC Main.cpp)\n"
                                        "target_link_libraries(x_app PUBLIC x_core x_loop_qt)\n"},
             ["check-layout: CONTRIBUTING.md says app -> loop, but app links no loop"]),
        ]
        for what, changes, lines in cases:
            with self.subTest(what):
                self.assertEqual(run(changes), (1, lines))

    def test_a_table_it_cannot_read_stops_it(self):
        status, lines = run({"CONTRIBUTING.md": "# Working on it\n\n## Layout\n\nNo table.\n"})
        self.assertNotIn(status, (0, 1))
        self.assertTrue(any("no table of folders" in line for line in lines), lines)


if __name__ == "__main__":
    unittest.main()
