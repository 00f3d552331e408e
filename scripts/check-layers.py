#!/usr/bin/env python3
"""Checks that every include between the folders of src/ follows the link order in CMakeLists.txt: a folder
includes only itself and the folders its library links (directly or through others), a source at the top
of src/ (the executable, the module) only the folders its target links, and the links form no circle. Names each include that does not."""
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent
cmake = (root / "CMakeLists.txt").read_text()
links = {}  # folder -> folders its library links directly
library_folder = {}
for name, folder, args in re.findall(r"tessaly_folder_library\(\s*(\w+)\s+(\w+)([^)]*)\)", cmake):
    library_folder[name] = folder
    links[folder] = [a for a in args.split() if a.startswith("tessaly_")]
for folder in links:
    links[folder] = [library_folder[a] for a in links[folder] if a in library_folder]

problems = []
below = {}


def reach(folder, path=()):
    if folder in path:
        problems.append("the links form a circle: " + " -> ".join(path + (folder,)))
        return set()
    if folder not in below:
        found = set()
        for dep in links.get(folder, []):
            found |= {dep} | reach(dep, path + (folder,))
        below[folder] = found
    return below[folder]


include = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.M)
for folder in sorted(links):
    allowed = reach(folder) | {folder}
    for source in sorted((root / "src" / folder).rglob("*")):
        if source.suffix not in (".cpp", ".hpp", ".inc", ".h"):
            continue
        for line_no, line in enumerate(source.read_text(errors="replace").splitlines(), 1):
            m = include.match(line)
            if m and m.group(1) in links and m.group(1) not in allowed:
                problems.append(f"{source.relative_to(root)}:{line_no}: {folder}/ includes {m.group(1)}/, "
                                f"which its library does not link")

# The executable and the module read their links from their own targets: a source at the top of src/
# may include only the folders its target links (directly or through them).
targets = {}
for target, source in re.findall(r"add_(?:executable|library)\(\s*(\w[\w-]*)\s+(?:MODULE\s+)?(src/[\w.]+\.cpp)\)", cmake):
    targets[target] = source
interface = {name: args.split() for name, args in
             re.findall(r"target_link_libraries\(\s*(\w+)\s+INTERFACE([^)]*)\)", cmake)}
top_level = sorted(p.name for p in (root / "src").glob("*.cpp"))
for target, source in sorted(targets.items()):
    m = re.search(r"target_link_libraries\(\s*" + re.escape(target) + r"\s+PRIVATE([^)]*)\)", cmake)
    linked = m.group(1).split() if m else []
    for name in list(linked):
        linked += interface.get(name, [])
    allowed = set()
    for name in linked:
        if name in library_folder:
            allowed |= {library_folder[name]} | reach(library_folder[name])
    path = root / source
    if path.name in top_level:
        top_level.remove(path.name)
    for line_no, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        m = include.match(line)
        if m and m.group(1) in links and m.group(1) not in allowed:
            problems.append(f"{source}:{line_no}: {target} includes {m.group(1)}/, which it does not link")
for name in top_level:
    problems.append(f"src/{name}: no target of CMakeLists.txt builds it, so its includes go unchecked")

if problems:
    print("\n".join(problems), file=sys.stderr)
    sys.exit(1)
print(f"check-layers: includes of {len(links)} folders and {len(targets)} top-level sources follow the link order")
