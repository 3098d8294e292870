// Rows of the table of merges beside git (see merge_table.h).
#include "merge_table.h"

namespace merge_table {

std::vector<TableRow> rows_f() {
  const std::string &text = kText, &here = kHere, &there = kThere;
  return {
    // The folder made in the file's name there and the file gone here both take the base's
    // file away, and each side's moved copy is an addition of its own, where git's rename
    // detection takes a copy for the file moved (one way or two) and stops.
    {"a file moved away on both sides without the move call, a folder made in its name there, the file edited here",
     {write("d", text), write("g", "g\n")}, {move_on_disk("d", "Docs"), write("d/run.sh", "r\n")},
     {move_on_disk("d", "src/s.bin"), write("src/s.bin", here)}, {}},
    // A move made on disk is a deletion and an addition: its file meets the other side's move
    // to the same place as the same bytes arriving there, and what the moving side left in
    // the old name (nothing, a folder, a new file) is its own, which the other side's move
    // neither meets nor takes along. Git's rename detection drops a new file in the old name.
    {"a file moved to one place on both sides, here on disk", {write("d", text), write("g", "g\n")},
     {move("d", "s/D")}, {move_on_disk("d", "s/D")}, {}},
    {"a file moved to one place on both sides, here on disk and a folder made in its name",
     {write("d", text), write("g", "g\n")}, {move("d", "s/D")}, {move_on_disk("d", "s/D"), write("d/r.txt", "r\n")},
     {}},
    {"a file moved to one place on both sides, here on disk, there a folder made in its name",
     {write("d", text), write("g", "g\n")}, {move("d", "s/D"), write("d/r.txt", "r\n")}, {move_on_disk("d", "s/D")},
     {}, GitMerge::Renames},
    {"a file moved to one place on both sides, there on disk, here a folder made in its name",
     {write("d", text), write("g", "g\n")}, {move_on_disk("d", "s/D")}, {move("d", "s/D"), write("d/r.txt", "m\n")},
     {}, GitMerge::Renames},
    {"a file moved to one place on both sides, here on disk and a file made in its name",
     {write("d", text), write("g", "g\n")}, {move("d", "s/D")}, {move_on_disk("d", "s/D"), write("d", "m\n")}, {},
     GitMerge::Renames, false, {{"d", "f:m\n"}, {"g", "f:g\n"}, {"s/D", "f:" + text}}},
    {"a file moved to one place on both sides, there on disk and a file made in its name",
     {write("d", text), write("g", "g\n")}, {move_on_disk("d", "s/D"), write("d", "r\n")}, {move("d", "s/D")}, {},
     GitMerge::Renames, false, {{"d", "f:r\n"}, {"g", "f:g\n"}, {"s/D", "f:" + text}}},
    // The new file in the old name and the other side's folder there are two nodes of two
    // kinds at one path: a conflict, the folder at the path and the file beside it, where git
    // follows the file to its new place and drops the new file.
    {"a file moved to one place on both sides, there on disk and a file made in its name, here a folder made in "
     "its name",
     {write("d", text), write("g", "g\n")}, {move_on_disk("d", "s/D"), write("d", "r\n")},
     {move("d", "s/D"), write("d/r.txt", "m\n")}, {"d"}, GitMerge::Renames, false,
     {{"d~theirs", "f:r\n"}, {"d/r.txt", "f:m\n"}, {"s/D", "f:" + text}}},
    {"a file moved to one place on both sides, here on disk and a file made in its name, there a folder made in "
     "its name",
     {write("d", text), write("g", "g\n")}, {move("d", "s/D"), write("d/r.txt", "r\n")},
     {move_on_disk("d", "s/D"), write("d", "m\n")}, {"d"}, GitMerge::Renames, false,
     {{"d~mine", "f:m\n"}, {"d/r.txt", "f:r\n"}, {"s/D", "f:" + text}}},
    {"a file moved away and a folder made in its name there, the file deleted here",
     {write("d", text), write("g", "g\n")}, {move("d", "Docs"), write("d/run.sh", "r\n")}, {remove("d")},
     {"Docs"}, GitMerge::Renames, true, {{"Docs~theirs", "f:" + text}, {"d/run.sh", "f:r\n"}}},
    {"a file deleted there, moved away and a folder made in its name here",
     {write("d", text), write("g", "g\n")}, {remove("d")}, {move("d", "src/s.bin"), write("d/readme.txt", "m\n")},
     {"src/s.bin"}, GitMerge::Renames, true, {{"src/s.bin", "f:" + text}, {"d/readme.txt", "f:m\n"}}},
    // A file made on disk in the old name of a file moved away on disk is, by identity, that
    // file edited: the edit follows the other side's move, and the other side's folder made in
    // the name is new here. (The change list names the new folder in the file's place.)
    {"a file moved away on both sides, there with the move call and a folder made in its name, here on disk and a "
     "file made in its name",
     {write("d", text), write("g", "g\n")}, {move("d", "Docs"), write("d/run.sh", "r\n")},
     {move_on_disk("d", "src/s.bin"), write("d", "m\n")}, {}, GitMerge::Renames, true, Tree{}, true},
    {"a file moved away on both sides, there on disk and a file made in its name, here with the move call and a "
     "folder made in its name",
     {write("d", text), write("g", "g\n")}, {move_on_disk("d", "Docs"), write("d", "r\n")},
     {move("d", "src/s.bin"), write("d/readme.txt", "m\n")}, {}, GitMerge::Renames},
    // Theirs' version stands where theirs moved it, and theirs' folder at the old name: mine's
    // edited file, which stood there, waits beside the folder.
    {"a file moved away and edited there with a folder made in its name, the file edited here",
     {write("d", text), write("g", "g\n")}, {move("d", "P"), write("P", there), write("d/run.sh", "r\n")},
     {write("d", here)}, {"P", "d"}, GitMerge::Renames, true,
     {{"P", "f:" + there}, {"d/run.sh", "f:r\n"}, {"d~mine", "f:" + here}}},
    {"a file moved away and edited there with a folder made in its name, moved on disk and a file made in its "
     "name here",
     {write("d", text), write("g", "g\n")}, {move("d", "P"), write("P", there), write("d/run.sh", "r\n")},
     {move_on_disk("d", "s"), write("d", "m\n")}, {"P", "d"}, GitMerge::Renames, true,
     {{"P", "f:" + there}, {"d/run.sh", "f:r\n"}, {"d~mine", "f:m\n"}, {"s", "f:" + text}}},
    // A move made on disk to where the other side moved the file with the move call is that
    // same move: the deletion at the old path is its first half, and the two sides agree.
    {"a file moved to one place on both sides, here without the move call",
     {write("d", text), write("g", "g\n")}, {move("d", "P")}, {move_on_disk("d", "P")}, {}, GitMerge::Renames},
    {"a file moved to one place on both sides, there without the move call",
     {write("d", text), write("g", "g\n")}, {move_on_disk("d", "P")}, {move("d", "P")}, {}, GitMerge::Renames},
    // Theirs' folder is in the way of mine's file also with nothing in it (git keeps no folders
    // and sees the file edited here against its rename there).
    {"a file moved away and edited there with an emptied folder left in its name, moved on disk and a file made in "
     "its name here",
     {write("d", text), write("g", "g\n")},
     {move("d", "P"), write("P", there), write("d/x", "x\n"), commit_step(), remove("d/x")},
     {move_on_disk("d", "s"), write("d", "m\n")}, {"P", "d"}, GitMerge::Renames, true,
     {{"P", "f:" + there}, {"d~mine", "f:m\n"}, {"s", "f:" + text}}},
    // Mine's file made on disk in the old name is the file edited there, by identity, and mine's
    // file where both moved it is new: theirs' move meets that new file (both versions beside
    // it), and theirs' folder in the old name meets mine's edited file, laid beside the folder.
    // Git stops at the moved file too (its rename against mine's addition there).
    {"a file moved away with a folder made in its name there, moved on disk to the same place, edited there "
     "and a file made in its name here",
     {write("d", text), write("g", "g\n")}, {move("d", "P"), write("d/readme.txt", "r\n")},
     {move_on_disk("d", "P"), write("P", here), write("d", "m\n")}, {"P", "d"}, GitMerge::Renames, true,
     {{"P", "f:<<<<<<< ours\n" + here + "||||||| original\n=======\n" + text + ">>>>>>> theirs\n"}, {"P~base", "f:"},
      {"P~mine", "f:" + here}, {"P~theirs", "f:" + text}, {"d/readme.txt", "f:r\n"}, {"d~mine", "f:m\n"}}},
    {"a file moved away, edited and a file made in its name there on disk, moved to the same place with a folder made "
     "in its name here",
     {write("d", text), write("g", "g\n")}, {move_on_disk("d", "P"), write("P", there), write("d", "m\n")},
     {move("d", "P"), write("d/readme.txt", "r\n")}, {"P", "d"}, GitMerge::Renames, true,
     {{"P", "f:<<<<<<< ours\n" + text + "||||||| original\n=======\n" + there + ">>>>>>> theirs\n"}, {"P~base", "f:"},
      {"P~mine", "f:" + text}, {"P~theirs", "f:" + there}, {"d/readme.txt", "f:r\n"}, {"d~theirs", "f:m\n"}}},
    // Mine's rename of the folder's case keeps the file where it was: it meets theirs' move of
    // the file as two moves of one file (mine's copy stays, theirs' is written where theirs
    // moved it), and theirs' new file in the name, spelled otherwise, meets mine's file there.
    // Git stops at the two renames and at the new file's place.
    {"a file moved to another folder with a new file in its name respelled there, its folder renamed in case here",
     {write("src/data.bin", text), write("g", "g\n")},
     {move("src/data.bin", "Docs/Data.bin"), write("src/Data.bin", "n\n")}, {case_rename("src", "Src")},
     {"Docs/Data.bin", "Src/data.bin"}, GitMerge::Renames, true,
     {{"Docs/Data.bin", "f:" + text},
      {"Src/data.bin", "f:<<<<<<< ours\n" + text + "||||||| original\n=======\nn\n>>>>>>> theirs\n"},
      {"Src/data.bin~base", "f:"}, {"Src/data.bin~mine", "f:" + text}, {"Src/data.bin~theirs", "f:n\n"}}},
    // Mine's file in the old name is, by identity, the file edited there, and its rename of case
    // respells it in place: it meets theirs' move as two moves of one file (theirs' version
    // where theirs moved it), not theirs' new folder of the same spelling, which mine's file
    // then stands in the way of (laid beside the folder).
    {"a file moved away with a folder made in its name there, moved on disk and a file made in its name here, "
     "the name renamed in case on both sides",
     {write("d/m.c", text), write("g", "g\n")},
     {move("d/m.c", "Docs/Data.bin"), write("d/m.c/Data.bin", "r\n"), commit_step(), case_rename("d/m.c", "d/M.c")},
     {move_on_disk("d/m.c", "src/Data.bin"), write("d/m.c", "m\n"), commit_step(), case_rename("d/m.c", "d/M.c")},
     {"Docs/Data.bin", "d/M.c"}, GitMerge::Renames, true,
     {{"Docs/Data.bin", "f:" + text}, {"d/M.c/Data.bin", "f:r\n"}, {"d/M.c~mine", "f:m\n"},
      {"src/Data.bin", "f:" + text}}},
    // Theirs' move made on disk meets mine's move where both put the file; theirs' file in the
    // old name is then its own new file, which its folder's move takes elsewhere, away from mine's
    // folder in that name.
    {"a file moved on disk and a file made in its name, its folder moved there, moved to the same place with "
     "a folder made in its name here",
     {write("src/lib/r.txt", text), write("g", "g\n")},
     {move_on_disk("src/lib/r.txt", "k/x"), write("src/lib/r.txt", "n\n"), commit_step(), move("src", "deep/src2")},
     {move("src/lib/r.txt", "k/x"), write("src/lib/r.txt/e.txt", "e\n")}, {}, GitMerge::Renames},
    {"a file moved to a place with a folder made in its name there, moved on disk to the same place and a file "
     "made in its name, its folder moved here",
     {write("src/lib/r.txt", text), write("g", "g\n")},
     {move("src/lib/r.txt", "k/x"), write("src/lib/r.txt/e.txt", "e\n")},
     {move_on_disk("src/lib/r.txt", "k/x"), write("src/lib/r.txt", "n\n"), commit_step(), move("src", "deep/src2")},
     {}, GitMerge::Renames},
    // A name added on both sides in two spellings, met first, leaves the rest of the changes to
    // meet as they would without it: theirs' edit of the file mine moved away still meets mine's
    // folder in the file's name, instead of being written into it.
    {"a file moved away on disk with its name kept and a file made where mine moves it there, moved with a folder "
     "made in its name here, a name added in two spellings",
     {write("k/image.bin", text), write("g", "g\n")},
     {write("k/empty here.txt", "e\n"), move_on_disk("k/image.bin", "n d/run.sh"), write("k/image.bin", "n\n"),
      write("leaf.md", "l\n")},
     {move("k/image.bin", "k/empty here.txt"), write("k/image.bin/readme.txt", "r\n"), write("Leaf.md", "L\n")},
     {"Leaf.md", "k/empty here.txt", "k/image.bin"}, GitMerge::Renames, true,
     {{"Leaf.md~mine", "f:L\n"}, {"Leaf.md~theirs", "f:l\n"}, {"k/empty here.txt~mine", "f:" + text},
      {"k/empty here.txt~theirs", "f:e\n"}, {"k/image.bin/readme.txt", "f:r\n"}, {"k/image.bin~theirs", "f:n\n"},
      {"n d/run.sh", "f:" + text}}},
    // Each side's file in the old name is the file edited there, by identity: the two edits
    // conflict line by line, and each side's moved copy stands where it put it.
    {"a file moved away on both sides, here without the move call, a file made in its name on both",
     {write("d", text), write("g", "g\n")}, {move("d", "Docs"), write("d", "r\n")},
     {move_on_disk("d", "src/s.bin"), write("d", "m\n")}, {"d"}, GitMerge::Renames, true,
     {{"Docs", "f:" + text}, {"src/s.bin", "f:" + text}, {"d~mine", "f:m\n"}, {"d~theirs", "f:r\n"}}},
    // Mine's file stands where theirs' edit needs its folder: the folder goes at the path with
    // theirs' version in it, mine's file beside it, and mine's moved version where mine put it.
    {"a folder moved and another file moved onto its place here, a file in it edited on both sides",
     {write("src/r.txt", text), write("x", "x\n"), write("g", "g\n")}, {write("src/r.txt", there)},
     {write("src/r.txt", here), move("src", "deep/a/b/src2"), move("x", "src")}, {"src"}, GitMerge::NoRenames, true,
     {{"src/r.txt", "f:" + there}, {"src~mine", "f:x\n"}, {"deep/a/b/src2/r.txt", "f:" + here}}},
    {"a folder moved and a file made in its place there, a file in it edited here",
     {write("src/r.txt", text), write("src/keep", "k\n"), write("g", "g\n")},
     {move("src", "n d/src2"), write("src", "s\n")}, {write("src/r.txt", here)}, {}, GitMerge::Renames},
    {"a folder moved and a file made in its place there, another file edited here",
     {write("src/r.txt", text), write("src/keep", "k\n"), write("g", "g\n")},
     {move("src", "n d/src2"), write("src", "s\n")}, {write("g", "g2\n")}, {}, GitMerge::Renames},
    {"a folder renamed in case there with a file in it edited, the file renamed in case here",
     {write("src/lib/data.bin/inner.txt", text), write("g", "g\n")},
     {write("src/lib/data.bin/inner.txt", there), case_rename("src", "Src")},
     {case_rename("src/lib/data.bin/inner.txt", "src/lib/data.bin/Inner.txt")}, {}, GitMerge::Renames, false,
     {{"Src/lib/data.bin/Inner.txt", "f:" + there}, {"g", "f:g\n"}}},
    // The folder moves away before anything is written at its old name, where the file that
    // moved with it stood. (The change list names the new folder in the file's place.)
    {"a folder moved there and a file added below the name of a file it held, another file edited here",
     {write("deep/a", text), write("g", "g\n")}, {move("deep", "src/lib/deep2"), write("deep/a/b/Data.bin", "d\n")},
     {write("g", "g2\n")}, {}, GitMerge::Renames, true, Tree{}, true},
  };
}

}  // namespace merge_table
