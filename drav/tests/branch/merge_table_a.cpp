// Rows of the table of merges beside git (see merge_table.h).
#include "merge_table.h"

namespace merge_table {

std::vector<TableRow> rows_a() {
  const std::string &text = kText, &here = kHere, &there = kThere;
  return {
    // Theirs' rename of the folder's case is a move of the folder, which mine's file moved into
    // it goes along with; the file itself meets theirs' deletion of it as a conflict, where git
    // sees a deletion on both sides beside an unrelated addition.
    {"a folder renamed in case and emptied there, a file in it staged as moved and edited here",
     {write("k/x", text), write("g", "g\n")}, {case_rename("k", "K"), remove("K/x")},
     {move("k/x", "k/s"), write("k/s", here)}, {"K/s"}, GitMerge::NoRenames, false, {{"K/s", "f:" + here}}},
    // Theirs moved the file away and another onto its place: the comparison sees the file there
    // changed and the moved one added, so theirs' change of the path follows mine's rename of
    // it, and the moved file is theirs' own. Git stops at the two renames of one file.
    {"a file renamed in case here, staged as moved there and another moved onto its place",
     {write("f.txt", text), write("g", "g\n")},
     {write("x", "b\n"), commit_step(), move("f.txt", "f.txt moved"), move("x", "f.txt")},
     {case_rename("f.txt", "F.txt")}, {}, GitMerge::Renames, false,
     {{"F.txt", "f:b\n"}, {"f.txt moved", "f:" + text}, {"g", "f:g\n"}}},
    // One side moved the file away (on disk: a deletion and an addition) and another file into
    // its name in another case with the move call. Names are one node whatever their case, but
    // the arriving file is another file, whatever its bytes: the other side's change of the old
    // file meets it there as a conflict, which no line merge against the old bytes settles, as
    // git without rename detection sees that change against the deletion. Carried onto the
    // arriving file as a rename's, or settled by that merge, the change would be laid where the
    // other file went.
    {"a file moved away on disk there and one of the same bytes staged as moved into its name in another case, "
     "edited here",
     {write("F.txt", text), write("d/y.txt", text), write("g", "g\n")},
     {move_on_disk("F.txt", "Z.txt"), move("d/y.txt", "f.txt")}, {write("F.txt", here)}, {"f.txt"},
     GitMerge::NoRenames, true,
     {{"f.txt", "f:" + here}, {"f.txt~base", "f:" + text}, {"f.txt~mine", "f:" + here}, {"f.txt~theirs", "f:" + text}}},
    {"a file edited there, moved away on disk here and one of the same bytes staged as moved into its name in "
     "another case",
     {write("F.txt", text), write("d/y.txt", text), write("g", "g\n")}, {write("F.txt", there)},
     {move_on_disk("F.txt", "Z.txt"), move("d/y.txt", "f.txt")}, {"f.txt"}, GitMerge::NoRenames, true,
     {{"f.txt", "f:" + there}, {"f.txt~base", "f:" + text}, {"f.txt~mine", "f:" + text}, {"f.txt~theirs", "f:" + there}}},
    {"a file moved away on disk there and an executable one of the same bytes staged as moved into its name in "
     "another case, made executable here",
     {write("F.txt", text), write("d/y.txt", text), exec("d/y.txt"), write("g", "g\n")},
     {move_on_disk("F.txt", "Z.txt"), move("d/y.txt", "f.txt")}, {exec("F.txt")}, {"f.txt"}},
    {"a file moved away on disk there and one with a line more staged as moved into its name in another case, "
     "edited here",
     {write("F.txt", text), write("d/y.txt", "0\n" + text), write("g", "g\n")},
     {move_on_disk("F.txt", "Z.txt"), move("d/y.txt", "f.txt")}, {write("F.txt", here)}, {"f.txt"},
     GitMerge::NoRenames, true,
     {{"f.txt", "f:0\n" + here}, {"f.txt~base", "f:" + text}, {"f.txt~mine", "f:" + here},
      {"f.txt~theirs", "f:0\n" + text}}},
    // Theirs deleted the file and moved another into its name in another case (in the same
    // commit or the next); mine renamed the file in case, or made it executable. Theirs' file is
    // no version of mine's: the two meet as a conflict, as git sees them.
    {"a file deleted there and another staged as moved into its name in another case, renamed in case here",
     {write("readme.txt", text), write("notes/leaf.md", "l\n"), write("g", "g\n")},
     {remove("readme.txt"), move("notes/leaf.md", "Readme.txt")}, {case_rename("readme.txt", "Readme.txt")},
     {"Readme.txt"}, GitMerge::NoRenames, true,
     {{"Readme.txt~base", "f:" + text}, {"Readme.txt~mine", "f:" + text}, {"Readme.txt~theirs", "f:l\n"}}},
    {"a file deleted there and another staged as moved into its name in another case next, made executable here",
     {write("readme.txt", text), write("notes/leaf.md", "l\n"), write("g", "g\n")},
     {remove("readme.txt"), commit_step(), move("notes/leaf.md", "Readme.txt")}, {exec("readme.txt")},
     {"Readme.txt"}, GitMerge::NoRenames, true, {{"Readme.txt~base", "f:" + text}, {"Readme.txt~theirs", "f:l\n"}}},
    // One side deleted the file and wrote a new one in its name in another case next; the other
    // made the old file executable, or edited it too (or the other way round). The new file is no
    // version of the old one: the conflicted file keeps the mode this side's file has, as git
    // keeps the new file in its own mode apart from its conflict at the old name. Before, the
    // old file's change of mode on one side was laid onto the other side's new file.
    {"a file made executable there, deleted here and another written in its name in another case next",
     {write("Data.bin", text), write("g", "g\n")}, {exec("Data.bin")},
     {remove("Data.bin"), commit_step(), write("data.bin", here)}, {"data.bin"}, GitMerge::NoRenames, true,
     {{"data.bin", "f:" + here}, {"data.bin~theirs", "x:" + text}}},
    {"a file edited and made executable there, deleted here and another written in its name in another case next",
     {write("Data.bin", text), write("g", "g\n")}, {write("Data.bin", there), exec("Data.bin")},
     {remove("Data.bin"), commit_step(), write("data.bin", here)}, {"data.bin"}, GitMerge::NoRenames, true,
     {{"data.bin", text_conflict("data.bin").at("data.bin")}, {"data.bin~theirs", "x:" + there}}},
    {"a file deleted there and an executable one written in its name in another case next, edited here",
     {write("Data.bin", text), write("g", "g\n")},
     {remove("Data.bin"), commit_step(), write("data.bin", there), exec("data.bin")}, {write("Data.bin", here)},
     {"data.bin"}, GitMerge::NoRenames, true,
     {{"data.bin", text_conflict("data.bin").at("data.bin")}, {"data.bin~theirs", "x:" + there}}},
    // Both sides moved the file to one place and made a new one of their own in its old name;
    // mine then renamed its new file in case. The two moves are one, and mine's new file stays
    // where mine has it: nothing of theirs names it.
    {"a file moved to one place on both sides, a new one in its name renamed in case here, deleted there",
     {write("src/t.txt", text), write("src/keep.txt", "k\n"), write("g", "g\n")},
     {move("src/t.txt", "m.txt"), write("src/t.txt", "theirs new\n"), commit_step(), remove("src/t.txt")},
     {move("src/t.txt", "m.txt"), write("src/t.txt", "mine new\n"), commit_step(), case_rename("src/t.txt", "src/T.txt")},
     {}},
    // Mine moved the file and made a new one in its name, renamed in case since;
    // theirs deleted the file and made a folder of the moved file's name. The deletion meets
    // mine's move where the folder stands; mine's new file in the old name is no version of the
    // deleted one, and neither the merge nor its abort touches it.
    {"a file moved here, a new one in its name renamed in case, deleted there for a folder at the move's place",
     {write("src/t.txt", text), write("src/keep.txt", "k\n"), write("g", "g\n")},
     {remove("src/t.txt"), write("M.txt/inner.txt", "i\n")},
     {move("src/t.txt", "m.txt"), write("src/t.txt", "mine new\n"), commit_step(), case_rename("src/t.txt", "src/T.txt")},
     {"m.txt"}, GitMerge::Renames, true, {{"src/T.txt", "f:mine new\n"}}},
    // Theirs moved the file into a folder made there and renamed it and the folder in case;
    // mine made the folder too and deleted the file: one folder, spelled as mine has it, where
    // the moved file meets mine's deletion, theirs' version beside its path. Git sees two
    // deletions and an unrelated addition.
    {"a file edited, staged as moved into a new folder and renamed in case with it there, deleted here with "
     "the folder made",
     {write("readme.txt", text), write("g", "g\n")},
     {write("readme.txt", there), move("readme.txt", "n d/leaf.md"), case_rename("n d/leaf.md", "n d/Leaf.md"),
      case_rename("n d", "N d")},
     {remove("readme.txt"), write("n d/s", "s\n")}, {"n d/Leaf.md"}, GitMerge::NoRenames, false,
     {{"n d/Leaf.md~theirs", "f:" + there}, {"n d/s", "f:s\n"}}},
    // One node renamed alike on both sides and edited on both: the conflicted file takes theirs'
    // change of mode against the base, as git's rename detection does too.
    {"a file renamed in case on both sides and edited, made executable there",
     {write("S", text), write("g", "g\n")}, {case_rename("S", "s"), write("s", there), exec("s")},
     {case_rename("S", "s"), write("s", here)}, {"s"}, GitMerge::Renames, true,
     {{"s", "x:1\n2\n<<<<<<< ours\nhere\n||||||| original\n3\n=======\nthere\n>>>>>>> theirs\n"}}},
    // Mine's folder made anew in another case is the base's folder respelled, one node, whose
    // rename meets theirs' deletion as a conflict; git sees deletions and an unrelated addition.
    {"a folder deleted there, deleted here and made anew in another case with a file in it",
     {write("K/t", text), write("g", "g\n")}, {remove("K")}, {remove("K"), write("k/r", "r\n")}, {"k"},
     GitMerge::NoRenames, false, {{"k/r", "f:r\n"}}},
    // Both moved the folder, each to its own place: its deletion there meets the rename here,
    // and each file moved two ways is a conflict of its own, mine's copy staying in the folder
    // mine renamed and theirs' written where theirs moved it, as git's renames of each file
    // stop.
    {"a folder renamed in case here, moved there",
     {write("src/a.txt", "a\n"), write("src/b.txt", "b\n"), write("g", "g\n")}, {move("src", "Docs/src moved")},
     {case_rename("src", "Src")}, {"Src", "Docs/src moved/a.txt", "Docs/src moved/b.txt"}, GitMerge::Renames, true,
     {{"Src/a.txt", "f:a\n"}, {"Src/b.txt", "f:b\n"}, {"Docs/src moved/a.txt", "f:a\n"}, {"Docs/src moved/b.txt", "f:b\n"}}},
    // Theirs moved the file on disk (a deletion and a file of its own), mine moved it with the
    // call to the same place, bytes the same, and made a new file in its old name, which mine
    // then renamed in case: theirs' deletion at the old name is the first half of its move, met
    // where mine's move went, and takes nothing of mine. The new file stays, as in git.
    {"a file moved on disk there, moved with the call to the same place here, a new file in its name renamed in "
     "case",
     {write("src/lib/data.bin", "data\n"), write("src/lib/r.txt", "r\n"), write("g", "g\n")},
     {move_on_disk("src/lib/data.bin", "src/k.txt")},
     {move("src/lib/data.bin", "src/k.txt"), write("src/lib/data.bin", "new\n"), commit_step(),
      case_rename("src/lib/data.bin", "src/lib/Data.bin")},
     {}},
    // Mine moved the folder away and made a new one of its name in another case: the
    // comparison of mine finds the base's folder deleted and another one added, a node of
    // mine's own, which the deletion (one node whatever its case) does not name. The merge
    // keeps it, as git does, and theirs' edit follows the move.
    {"a folder moved away here and a new one made in its name in another case, a file in it edited there",
     {write("src/image.bin", text), write("g", "g\n")}, {write("src/image.bin", there)},
     {move("src", "k/src moved"), write("Src/x", "x\n")}, {}, GitMerge::Renames},
    // Theirs moved the folder away and made a file of its name in another case, one node
    // whatever its case: the file meets mine's folder, which mine moved a file into, as a file
    // made in the name under one spelling does, theirs' file beside mine's folder; the file
    // moved two ways is a conflict of its own. Git sees two names.
    {"a folder moved away there and a file made in its name in another case, a file moved into the folder here "
     "that theirs moved elsewhere",
     {write("k/main.c", "m\n"), write("D/r.txt", text), write("D/s.txt", "s\n"), write("g", "g\n")},
     {move("k", "N d/k moved"), move("D/r.txt", "E/r.txt"), write("K", "K\n")},
     {move("D/r.txt", "k/data.bin"), write("k/util.h", "u\n")}, {"k", "E/r.txt"}, GitMerge::Renames, true,
     {{"k/data.bin", "f:" + text}, {"k/util.h", "f:u\n"}, {"k~theirs", "f:K\n"}}},
    // Theirs deleted the folder and moved a file into its name in another case: one name, so
    // the moved file replaced the folder, as under one spelling, and meets mine's work in the
    // folder as a conflict of the folder, theirs' file beside it. Before, the merge stopped at
    // mine's files alone and laid theirs' file in the folder's own folder under the other
    // spelling, where the staged state, holding both, listed the conflicts in it at random.
    {"a folder deleted there and a file moved into its name in another case, a file in it edited here",
     {write("d/a/leaf.md", text), write("d/a/util.h", "u\n"), write("s/r.txt", "r\n"), write("g", "g\n")},
     {remove("d"), move("s/r.txt", "D")}, {write("d/a/leaf.md", here)}, {"d"}, GitMerge::Renames, true,
     {{"d/a/leaf.md", "f:" + here}, {"d/a/util.h", "f:u\n"}, {"d~theirs", "f:r\n"}}},
    {"a folder deleted there and a file moved into its name in another case, a file in it edited and another "
     "renamed in case here",
     {write("d/a/leaf.md", text), write("d/a/util.h", "u\n"), write("s/r.txt", "r\n"), write("g", "g\n")},
     {remove("d"), move("s/r.txt", "D")}, {write("d/a/leaf.md", here), case_rename("d/a/util.h", "d/a/Util.h")},
     {"d"}, GitMerge::Renames, true,
     {{"d/a/leaf.md", "f:" + here}, {"d/a/Util.h", "f:u\n"}, {"d~theirs", "f:r\n"}}},
    {"folder deleted there, a file added in it here",
     {write("d/x", "x\n"), write("g", "g\n")}, {remove("d")}, {write("d/new", "new\n")}, {}},
    {"folder deleted there, a file added in a folder below it here",
     {write("d/x", "x\n"), write("d/sub/y", "y\n"), write("g", "g\n")}, {remove("d")}, {write("d/sub/new", "new\n")},
     {}},
    // The folder mine renamed in case is the one theirs deleted: mine's new file keeps it.
    {"folder deleted there, its file deleted and another added here, the folder above renamed in case",
     {write("deep/a/l", "l\n"), write("g", "g\n")}, {remove("deep/a")},
     {remove("deep/a/l"), write("deep/a/x", "x\n"), case_rename("deep", "Deep")}, {}},
    // The folder's own rename in case is mine's move of it, which meets its deletion as a
    // conflict, as theirs' rename meets mine's deletion; git sees no change of a folder.
    {"folder deleted there, its file deleted and another added here, the folder renamed in case",
     {write("deep/a/l", "l\n"), write("g", "g\n")}, {remove("deep/a")},
     {remove("deep/a/l"), write("deep/a/x", "x\n"), case_rename("deep/a", "deep/A")}, {"deep/A"},
     GitMerge::NoRenames, false, {{"deep/A/x", "f:x\n"}}},
    // Theirs deleted the folder and moved another into its name in another case, one node
    // whatever its case: mine's rename of it in case meets that folder, not the deletion, and
    // both sides' files stand in the one folder. The deletion, written by path, took mine's
    // folder out of the merged state with mine's new file, which the disk still held (and an
    // abort then refused over it). Git keeps two folders.
    {"a folder deleted there and another moved into its name in another case, the folder renamed in case and "
     "a file added in it here",
     {write("src/lib/w.txt", "w\n"), write("src/m.c", "m\n"), write("d/other/Lib/o.txt", "o\n"), write("g", "g\n")},
     {remove("src"), move("d/other", "Src")},
     {case_rename("src/lib", "src/Lib"), remove("src/Lib/w.txt"), write("src/Lib/readme.txt", "r\n")}, {},
     GitMerge::Renames, false, {{"g", "f:g\n"}, {"src/Lib/o.txt", "f:o\n"}, {"src/Lib/readme.txt", "f:r\n"}}},
    {"a folder deleted there and another moved into its name in another case, the folder renamed in case and "
     "a file added in it here, a file edited on both sides",
     {write("src/lib/w.txt", "w\n"), write("src/m.c", "m\n"), write("d/other/Lib/o.txt", "o\n"), write("g", text)},
     {remove("src"), move("d/other", "Src"), write("g", there)},
     {case_rename("src/lib", "src/Lib"), remove("src/Lib/w.txt"), write("src/Lib/readme.txt", "r\n"), write("g", here)},
     {"g"}, GitMerge::Renames, true, {{"src/Lib/o.txt", "f:o\n"}, {"src/Lib/readme.txt", "f:r\n"}}},
    // Theirs moved the only file out of a folder and deleted the folder; mine deleted the file
    // and wrote a new one in its name in another case. The new file is mine's own and keeps
    // the folder: it was taken for the moved file, went with theirs' deletion of the folder in
    // the staged state while the disk kept it, and the abort was refused over it. Git moves the
    // new file along with the folder it takes for renamed.
    {"a file moved out of its folder and the folder deleted there, a new file in its name in another case here",
     {write("u/inner.txt", text), write("g", "g\n")}, {move("u/inner.txt", "inner.txt moved"), remove("u")},
     {remove("u/inner.txt"), commit_step(), write("u/Inner.txt", "new\n")}, {"inner.txt moved"},
     GitMerge::Renames, false, {{"u/Inner.txt", "f:new\n"}, {"inner.txt moved~theirs", "f:" + text}}},
    // Mine moved the file away and made another in its name in another case; theirs edited the
    // file and made one of its own at the place mine moved it to. Theirs' edit meets mine's new
    // file in the one name: theirs' version waits beside mine's file, not under a second
    // spelling in the folder. Git follows the move and merges the edit into the added file.
    {"a file moved away here and another made in its name in another case, edited there and another made at "
     "the move's place",
     {write("d/todo list.txt", text), write("s/keep.txt", "k\n"), write("g", "g\n")},
     {write("d/todo list.txt", there), write("s/todo list.txt", "theirs own\n")},
     {move("d/todo list.txt", "s/todo list.txt"), write("d/Todo list.txt", "mine new\n")},
     {"d/Todo list.txt", "s/todo list.txt"}, GitMerge::Renames, false,
     {{"d/Todo list.txt", "f:mine new\n"}, {"d/Todo list.txt~theirs", "f:" + there}}},
    // Theirs moved a file into a folder made in the name of a file that mine renamed in case (a
    // conflict, which holds the move back and leaves mine's file in place) and made a folder in
    // the moved file's name in another case: the folder meets mine's file there, as it meets it
    // where theirs replaced the renamed file otherwise. The folder went in alone and took the
    // place of mine's file in the staged state while the disk kept the file, and the abort was
    // refused over it.
    {"a file moved there into a folder made in the name of a file renamed in case here, a folder made in its "
     "name in another case",
     {write("k/util.h", "u\n"), write("k/Todo list.txt", text), write("g", "g\n")},
     {move("k/Todo list.txt", "k/T.tmp"), move("k/T.tmp", "k/Todo list.txt/Todo list.txt"),
      move("k/util.h", "k/Todo list.txt/util.h"), write("k/Util.h/x", "x\n")},
     {case_rename("k/Todo list.txt", "k/todo list.txt"), write("k/todo list.txt", here)},
     {"k/todo list.txt", "k/util.h"}, GitMerge::Renames, true,
     {{"k/util.h/x", "f:x\n"}, {"k/util.h~mine", "f:u\n"}, {"k/todo list.txt~mine", "f:" + here}}},
    // Theirs replaced a file by a folder of its name and moved a file into it; mine deleted the
    // replaced file and edited the moved one, which follows the move with mine's bytes. The
    // replacement was written with theirs' copy of the move, so the staged state held theirs'
    // version where the disk held mine's, and the abort, after a conflict elsewhere, refused.
    {"a file replaced by a folder there and another moved into it, the first deleted and the other edited here",
     {write("src/lib/leaf.md", "l\n"), write("src/lib/util.h", "u\n"), write("g", text)},
     {remove("src/lib/leaf.md"), move("src/lib/util.h", "src/lib/leaf.md/util.h"), write("g", there)},
     {remove("src/lib/leaf.md"), write("src/lib/util.h", "u\nmine\n"), write("g", here)}, {"g"}, GitMerge::Renames,
     true, {{"src/lib/leaf.md/util.h", "f:u\nmine\n"}}},
    // The same in a folder mine renamed in case, where mine's edit met theirs' move as a
    // conflict before the replacement took both in. Git sees the folder's files as deleted here.
    {"a file replaced by a folder there and another moved into it, the first deleted and the other edited here in "
     "their folder renamed in case",
     {write("notes/Data.bin", "l\n"), write("notes/a.txt", "u\n"), write("g", text)},
     {remove("notes/Data.bin"), move("notes/a.txt", "notes/Data.bin/a.txt"), write("g", there)},
     {case_rename("notes", "Notes"), remove("Notes/Data.bin"), write("Notes/a.txt", "u\nmine\n"), write("g", here)},
     {"g"}, GitMerge::Renames, false, {{"Notes/Data.bin/a.txt", "f:u\nmine\n"}}},
    // Theirs moved the file into the folder that replaced the other; mine deleted that one and
    // moved the file into a folder of the file's own name. The two moves stay one conflict, as
    // git's rename/rename: written from the old place, theirs' move took mine's new folder
    // with mine's file in it.
    {"a file replaced by a folder there and another moved into it, the first deleted here and the other moved "
     "into a folder of its name",
     {write("docs/Data.bin", "l\n"), write("docs/x", "x\n"), write("g", text)},
     {remove("docs/Data.bin"), move("docs/x", "docs/Data.bin/x"), write("g", there)},
     {remove("docs/Data.bin"), move("docs/x", "docs/x.tmp"), move("docs/x.tmp", "docs/x/X"), write("g", here)},
     {"docs/Data.bin/x", "g"}, GitMerge::Renames, true, {{"docs/Data.bin/x", "f:x\n"}, {"docs/x/X", "f:x\n"}}},
    // Theirs moved the file into the folder that replaced the other and edited it; mine deleted
    // that one and renamed the file in case with other bytes or only another mode. Both changed
    // the file, so the two stay a conflict: the move carried mine's version into the folder and
    // dropped theirs' bytes, a clean merge. With both edits git finds no rename, and takes the
    // two names for two new files.
    {"a file replaced by a folder there and another moved into it and edited, the first deleted and the other "
     "renamed in case here with its bytes and mode changed",
     {write("docs/Data.bin", "l\n"), write("docs/w.txt", text), write("g", "g\n")},
     {remove("docs/Data.bin"), move("docs/w.txt", "docs/Data.bin/W.txt"), write("docs/Data.bin/W.txt", there)},
     {remove("docs/Data.bin"), case_rename("docs/w.txt", "docs/W.txt"), write("docs/W.txt", here), exec("docs/W.txt")},
     {"docs/Data.bin/W.txt"}, GitMerge::Renames, false,
     {{"docs/Data.bin/W.txt", "f:" + there}, {"docs/W.txt", "x:" + here}}},
    {"a file replaced by a folder there and another moved into it and edited, the first deleted and the other "
     "renamed in case here with its mode changed",
     {write("docs/Data.bin", "l\n"), write("docs/w.txt", text), write("g", "g\n")},
     {remove("docs/Data.bin"), move("docs/w.txt", "docs/Data.bin/W.txt"), write("docs/Data.bin/W.txt", there)},
     {remove("docs/Data.bin"), case_rename("docs/w.txt", "docs/W.txt"), exec("docs/W.txt")},
     {"docs/Data.bin/W.txt"}, GitMerge::Renames, true,
     {{"docs/Data.bin/W.txt", "f:" + there}, {"docs/W.txt", "x:" + text}}},
    // The same the other way round: mine moved the file into its replacement, edited or not,
    // and theirs renamed it in case with other bytes and the executable bit. Theirs' version was
    // taken away with the replaced file, a clean merge that dropped theirs' bytes. With both
    // edits git again takes the two names for two new files.
    {"a file replaced by a folder here and another moved into it and edited, the first deleted and the other "
     "renamed in case there with its bytes and mode changed",
     {write("docs/Data.bin", "l\n"), write("docs/w.txt", text), write("g", "g\n")},
     {remove("docs/Data.bin"), case_rename("docs/w.txt", "docs/W.txt"), write("docs/W.txt", there), exec("docs/W.txt")},
     {remove("docs/Data.bin"), move("docs/w.txt", "docs/Data.bin/W.txt"), write("docs/Data.bin/W.txt", here)},
     {"docs/W.txt"}, GitMerge::Renames, false,
     {{"docs/Data.bin/W.txt", "f:" + here}, {"docs/W.txt", "x:" + there}}},
    {"a file replaced by a folder here and another moved into it, the first deleted and the other renamed in case "
     "there with its bytes and mode changed",
     {write("docs/Data.bin", "l\n"), write("docs/w.txt", text), write("g", "g\n")},
     {remove("docs/Data.bin"), case_rename("docs/w.txt", "docs/W.txt"), write("docs/W.txt", there), exec("docs/W.txt")},
     {remove("docs/Data.bin"), move("docs/w.txt", "docs/Data.bin/W.txt")},
     {"docs/W.txt"}, GitMerge::Renames, true,
     {{"docs/Data.bin/W.txt", "f:" + text}, {"docs/W.txt", "x:" + there}}},
    // Mine moved the file into its replacement, as it was or edited; theirs deleted the folder
    // both were in. The move meets the deletion as a conflict, as a move into any other folder
    // does (git's rename/delete). Before, the replacement took it in: theirs' deletion was
    // overridden without a word, a clean merge.
    {"a file replaced by a folder here and another moved into it, the folder of both deleted there",
     {write("docs/Data.bin", "l\n"), write("docs/w.txt", text), write("docs/s", "s\n"), write("g", "g\n")},
     {remove("docs")},
     {remove("docs/Data.bin"), move("docs/w.txt", "docs/Data.bin/w.txt")},
     {"docs/Data.bin/w.txt"}, GitMerge::Renames, true, {{"docs/Data.bin/w.txt", "f:" + text}}},
    {"a file replaced by a folder here and another moved into it and edited, the folder of both deleted there",
     {write("docs/Data.bin", "l\n"), write("docs/w.txt", "1\n2\n3\n4\n5\n6\n7\n8\n"), write("docs/s", "s\n"),
      write("g", "g\n")},
     {remove("docs")},
     {remove("docs/Data.bin"), move("docs/w.txt", "docs/Data.bin/w.txt"),
      write("docs/Data.bin/w.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n")},
     {"docs/Data.bin/w.txt"}, GitMerge::Renames, true,
     {{"docs/Data.bin/w.txt", "f:1\n2\n3\n4\n5\n6\n7\n8\n9\n"}}},
    // Theirs deleted only the replaced file and edited the other where it was: the edit follows
    // mine's move into the replacement, as it follows a move anywhere. Before, the replacement
    // took the edit in with the rest below it, a clean merge that kept mine's bytes.
    {"a file replaced by a folder here and another moved into it, the first deleted and the other edited there",
     {write("docs/Data.bin", "l\n"), write("docs/w.txt", text), write("g", "g\n")},
     {remove("docs/Data.bin"), write("docs/w.txt", there)},
     {remove("docs/Data.bin"), move("docs/w.txt", "docs/Data.bin/w.txt")},
     {}, GitMerge::Renames},
    // Theirs deleted the replaced file and moved the other elsewhere: two moves of one file, a
    // conflict at theirs' new place with mine's copy where mine put it, as git's rename/rename.
    // Before, the replacement took the conflict in, and theirs' move was gone without a word.
    {"a file replaced by a folder here and another moved into it, the first deleted and the other moved "
     "elsewhere there",
     {write("docs/Data.bin", "l\n"), write("docs/w.txt", text), write("g", "g\n")},
     {remove("docs/Data.bin"), move("docs/w.txt", "else/w.txt")},
     {remove("docs/Data.bin"), move("docs/w.txt", "docs/Data.bin/w.txt")},
     {"else/w.txt"}, GitMerge::Renames, true, {{"docs/Data.bin/w.txt", "f:" + text}, {"else/w.txt", "f:" + text}}},
  };
}

}  // namespace merge_table
