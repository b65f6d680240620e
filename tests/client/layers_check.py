#!/usr/bin/env python3
"""scripts/client_layers on small made-up trees: a tree that keeps its layers passes; an include of
a sibling, of a folder above, or of a missing header fails; a known include in the allow list passes, and one the layers permit is reported as cut."""
import os
import subprocess
import sys
import tempfile

script = sys.argv[1]


def tree(files, allow=''):
    root = tempfile.mkdtemp()
    os.makedirs(os.path.join(root, 'scripts'))
    with open(os.path.join(root, 'scripts', 'client_layers'), 'w') as f:
        f.write(open(script).read())
    with open(os.path.join(root, 'scripts', 'client_layers.allow'), 'w') as f:
        f.write(allow)
    for path, text in {'src/client/LAYERS': 'base\nhud sound\ntop\n', **files}.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w') as f:
            f.write(text)
    run = subprocess.run([sys.executable, os.path.join(root, 'scripts', 'client_layers')],
                         capture_output=True, text=True)
    return run.returncode, run.stdout + run.stderr


good = {
    'src/client/base/words.hpp': '#pragma once\n',
    'src/client/hud/a.cpp': '#include "client/base/words.hpp"\n#include "client/hud/a.hpp"\n',
    'src/client/hud/a.hpp': '#pragma once\n',
    'src/client/sound/b.cpp': '#include "client/base/words.hpp"\n',
    'src/client/top/main.cpp': '#include "client/hud/a.hpp"\n#include "client/sound/b.hpp"\n',
    'src/client/sound/b.hpp': '#pragma once\n',
}
cases = [
    ('layers kept', good, '', 0, 'layers hold'),
    ('sibling', {**good, 'src/client/sound/c.cpp': '#include "client/hud/a.hpp"\n'}, '', 1, 'reaches a sibling, hud'),
    ('upward', {**good, 'src/client/base/d.cpp': '#include "client/top/x.hpp"\n',
                'src/client/top/x.hpp': ''}, '', 1, 'reaches a folder above it, top'),
    ('missing', {**good, 'src/client/hud/e.cpp': '#include "client/hud/none.hpp"\n'}, '', 2, 'does not exist'),
    ('allowed', {**good, 'src/client/sound/c.cpp': '#include "client/hud/a.hpp"\n'},
     'sound/c.cpp hud/a.hpp\n', 0, 'known includes still to cut (1'),
    ('allowed but legal', good, 'top/main.cpp hud/a.hpp\n', 0, 'cut since (remove from scripts/client_layers.allow):\n  top/main.cpp hud/a.hpp'),
]
failed = 0
for name, files, allow, want_rc, want_text in cases:
    rc, out = tree(files, allow)
    if rc != want_rc or want_text not in out:
        print(f'{name}: exit {rc} (want {want_rc}), output:\n{out}')
        failed += 1
sys.exit(1 if failed else 0)
