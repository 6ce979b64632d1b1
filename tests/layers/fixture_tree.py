"""Runs one of the tree checks of tools/ on a fixture tree."""
import os
import subprocess
import sys
import tempfile

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools')


def run_checker(tool, files):
    """Writes files ({path: text}) below a fresh root and runs tools/<tool>
    --root on it; returns its exit code and output."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), 'w') as f:
                f.write(text)
        done = subprocess.run([sys.executable, os.path.join(TOOLS, tool), '--root', root], capture_output=True, text=True)
        return done.returncode, done.stdout
