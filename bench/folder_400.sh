# The folder of 400 packages the folder benchmarks run over; sourced, not run.
#
# make_folder_400 FOLDER: builds in FOLDER (removed first) 400 packages that
# bench/make_package.py builds from this machine's files (the same bytes on
# the same machine), about 160 MiB in 12 subfolders (4 folders with 2
# subfolders each), sizes from 20 KiB to 8 MiB: most are small, a few large
# (size i of 400 is 20 KiB * 409.6^((i/399)^4.2)), shuffled over the
# subfolders with a fixed seed.
make_folder_400() {
  local folder=$1
  local -a pairs
  rm -rf "$folder"
  mkdir -p "$folder"
  # One call builds every package: OUT SIZE pairs, cut in turn from one stream of resources.
  mapfile -t pairs < <(python3 - "$folder" <<'EOF'
import os, random, sys
folder = sys.argv[1]
subfolders = [os.path.join(f"set{i}", sub) for i in range(1, 5) for sub in ("", "a", "b")]
for sub in subfolders:
    os.makedirs(os.path.join(folder, sub), exist_ok=True)
sizes = [round(20 * 409.6 ** ((i / 399) ** 4.2)) for i in range(400)]
order = list(range(400))
random.Random(14).shuffle(order)
for n, i in enumerate(order):
    print(os.path.join(folder, subfolders[n % 12], f"cc{i:03d}.package"))
    print(f"{sizes[i]}K")
EOF
  )
  python3 bench/make_package.py "${pairs[@]}" >/dev/null
}
