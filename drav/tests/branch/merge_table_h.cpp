// Rows of the table of merges beside git (see merge_table.h).
#include "merge_table.h"

namespace merge_table {

std::vector<TableRow> rows_h() {
  const std::string &text = kText, &here = kHere, &there = kThere;
  return {
    // Theirs moved a file out of its folder onto a name mine made a file of its own in, and
    // deleted the folder (emptied, or with another file in it). The move waits in the
    // conflict, and the folder's deletion would stage away the file still in it while it stays
    // on disk: the folder stays with the file, on disk as in the staged state, whether mine
    // edited it or not (mine's edit is in no version beside the conflict), and the other file
    // goes.
    {"a file moved out of its folder onto a name made here, the folder deleted with another file there",
     {write("k/T/inner.txt", text), write("k/T/other.txt", "o\n"), write("k/d", "d\n"), write("g", "g\n")},
     {move("k/T/inner.txt", "k/main.c"), remove("k/T")},
     {write("k/main.c", "mine\n")},
     {"k/main.c"}, GitMerge::Renames, true,
     {{"k/T/inner.txt", "f:" + text}, {"k/main.c~mine", "f:mine\n"}, {"k/main.c~theirs", "f:" + text}}},
    {"a file moved out of its folder onto a name made here, the emptied folder deleted there, the file edited "
     "here",
     {write("k/T/inner.txt", text), write("k/d", "d\n"), write("g", "g\n")},
     {move("k/T/inner.txt", "k/main.c"), remove("k/T")},
     {write("k/main.c", "mine\n"), write("k/T/inner.txt", here)},
     {"k/main.c"}, GitMerge::Renames, true,
     {{"k/T/inner.txt", "f:" + here}, {"k/main.c~mine", "f:mine\n"}, {"k/main.c~theirs", "f:" + text}}},
    // Both sides deleted the files; mine renamed their folder in case first and moved other files
    // onto their names in the new spelling. The deletions meet each other and the moved files
    // are mine's own, in whichever order the two changes of a name come (a move met theirs'
    // deletion as a conflict with nothing coming in, and failed the merge half way). Git,
    // whose names differ in case, keeps theirs' folder apart.
    {"files deleted on both sides, their folder renamed in case and other files moved onto their names here",
     {write("Docs/Image1.bin", "i1\n"), write("Docs/Image2.bin", "i2\n"), write("Docs/Image3.bin", "i3\n"),
      write("Docs/Image4.bin", "i4\n"), write("deep/u1.h", "u1\n"), write("deep/u2.h", "u2\n"),
      write("deep/u3.h", "u3\n"), write("deep/u4.h", "u4\n"), write("g", "g\n")},
     {remove("Docs/Image1.bin"), remove("Docs/Image2.bin"), remove("Docs/Image3.bin"), remove("Docs/Image4.bin"),
      write("Docs/main.c", "theirs main\n")},
     {case_rename("Docs", "docs"), commit_step(), remove("docs/Image1.bin"), remove("docs/Image2.bin"),
      remove("docs/Image3.bin"), remove("docs/Image4.bin"), commit_step(), move("deep/u1.h", "docs/image1.bin"),
      move("deep/u2.h", "docs/image2.bin"), move("deep/u3.h", "docs/image3.bin"), move("deep/u4.h", "docs/image4.bin")},
     {}, GitMerge::NoRenames, false,
     {{"docs/image1.bin", "f:u1\n"}, {"docs/image2.bin", "f:u2\n"}, {"docs/image3.bin", "f:u3\n"},
      {"docs/image4.bin", "f:u4\n"}, {"docs/main.c", "f:theirs main\n"}, {"g", "f:g\n"}}},
    // Theirs moved the file out of its folder and put a file in the folder's place; mine deleted
    // the folder and made it anew with a file of the moved one's name in another case and other
    // bytes, another file. Theirs' move meets mine's deletion of the file, laid where theirs
    // moved it, and theirs' file meets mine's folder as a conflict of its own, laid beside it,
    // where the merge wrote it onto the folder and failed half way with "Is a directory". Git,
    // with renames, stops at the same rename/delete and file/folder conflicts.
    {"a file moved out of its folder and the folder replaced by a file there; the folder deleted and made anew "
     "here with the file's name in another case",
     {write("k/Data.bin", text), write("k/leaf.md", "l\n"), write("g", "g\n")},
     {move("k/Data.bin", "Deep"), remove("k"), write("k", "theirs k\n")},
     {remove("k"), commit_step(), write("k/data.bin", here)},
     {"Deep", "k"}, GitMerge::Renames, true,
     {{"Deep~theirs", "f:" + text}, {"k/data.bin", "f:" + here}, {"k~theirs", "f:theirs k\n"}}},
    // The same the other way round: mine moved the file out and made the folder a file, theirs
    // made the folder anew with the file's name in another case and other bytes. Theirs' new
    // file is another file, not the moved one edited: mine's move meets theirs' deletion of the
    // file where mine moved it, with mine's bytes there, and theirs' new folder meets mine's
    // file at the folder's name, as git's rename/delete and file/folder conflicts are. The merge
    // read theirs' new file as the moved one edited and laid it where mine moved the file, and
    // once more in its folder, leaving mine's moved bytes nowhere in the tree.
    {"a file moved out of its folder and the folder replaced by a file here; the folder deleted and made anew "
     "there with the file's name in another case",
     {write("k/Data.bin", text), write("k/leaf.md", "l\n"), write("g", "g\n")},
     {remove("k"), commit_step(), write("k/data.bin", there)},
     {move("k/Data.bin", "Deep"), remove("k"), write("k", "mine k\n")},
     {"Deep", "k"}, GitMerge::Renames, true,
     {{"Deep", "f:" + text}, {"k/data.bin", "f:" + there}, {"k~mine", "f:mine k\n"}}},
    // The plainest of these: mine moved the file away, theirs deleted it and wrote a new file in
    // its name spelled in another case. Mine's move meets theirs' deletion where mine moved the
    // file, with mine's bytes there, and theirs' new file stays in its name, as git's
    // rename/delete is. The merge went through cleanly, wrote theirs' new bytes over mine's moved
    // file and dropped theirs' new file.
    {"a file moved here, deleted and written anew in another case there",
     {write("k/data.bin", text), write("k/leaf.md", "l\n"), write("g", "g\n")},
     {remove("k/data.bin"), commit_step(), write("k/Data.bin", there)},
     {move("k/data.bin", "deep/data.bin moved")},
     {"deep/data.bin moved"}, GitMerge::Renames, true,
     {{"deep/data.bin moved", "f:" + text}, {"k/Data.bin", "f:" + there}, {"k/leaf.md", "f:l\n"}}},
    // Both sides renamed the folder in case, deleted the file in it and then wrote a new file of
    // their own in its name spelled in another case, each in the slot the old one had: files
    // added on both sides, one conflict, as git's add/add is. The merge read each new file as
    // the base's moved by the rename as well, met the two a second time at the same path, and
    // failed half way writing both conflicts' side files through one temporary name.
    {"a folder renamed in case, its file deleted and written anew in another case on both sides",
     {write("k/run.sh", text), write("k/x", "l\n"), write("g", "g\n")},
     {case_rename("k", "K"), commit_step(), remove("K/run.sh"), commit_step(), write("K/Run.sh", there)},
     {case_rename("k", "K"), commit_step(), remove("K/run.sh"), commit_step(), write("K/Run.sh", here)},
     {"K/Run.sh"}, GitMerge::NoRenames, true,
     {{"K/Run.sh", "f:<<<<<<< ours\n1\n2\nhere\n||||||| original\n=======\n1\n2\nthere\n>>>>>>> theirs\n"},
      {"K/Run.sh~mine", "f:" + here}, {"K/Run.sh~theirs", "f:" + there}, {"K/x", "f:l\n"}}},
    // Theirs deleted the file and wrote a new one in its name spelled in another case; mine kept
    // the file and edited it. Mine still holds the name, which is one node whatever its case:
    // theirs' new file meets mine's edit there as one replacement of the name, a conflict laid
    // out at theirs' spelling, which the abort takes back whole. Read as a deletion beside an
    // unrelated addition, the abort left theirs' new file in the tree beside mine's.
    {"a file deleted and written anew in another case there, edited here",
     {write("Docs/run.sh", text), write("g", "g\n")},
     {remove("Docs/run.sh"), commit_step(), write("Docs/Run.sh", "new\n")},
     {write("Docs/run.sh", here)},
     {"Docs/Run.sh"}, GitMerge::NoRenames, true,
     {{"Docs/Run.sh", "f:<<<<<<< ours\n1\n2\nhere\n||||||| original\n1\n2\n3\n=======\nnew\n>>>>>>> theirs\n"},
      {"Docs/Run.sh~mine", "f:" + here}, {"Docs/Run.sh~theirs", "f:new\n"}}},
    // Theirs moved the file out of its folder and made the folder a file; mine moved the folder
    // away and back under its name in another case. The file moved two ways stays a conflict of
    // its own, as git's rename/rename is: mine's copy stays in mine's folder, kept where theirs'
    // file meets it, and theirs' is written where theirs moved it (the merge dropped theirs'
    // move, and the conflict of the folder was all it showed).
    {"a file moved out of its folder and the folder replaced by a file there; the folder moved away and back "
     "in another case here",
     {write("k/Data.bin", text), write("k/leaf.md", "l\n"), write("g", "g\n")},
     {move("k/Data.bin", "Deep"), remove("k"), write("k", "theirs k\n")},
     {move("k", "k2"), commit_step(), move("k2", "K")},
     {"K", "Deep"}, GitMerge::Renames, false,
     {{"Deep", "f:" + text}, {"K/Data.bin", "f:" + text}, {"K/leaf.md", "f:l\n"}, {"K~theirs", "f:theirs k\n"}}},
    // Theirs moved the file and then made it executable; mine made it executable in place: the
    // same change on both sides, which the move carries alone. Before, the two met as a conflict
    // or left a copy at the old path beside the moved file.
    {"a file staged as moved and made executable there, made executable here",
     {write("docs/s.bin", text), write("docs/keep", "k\n"), write("g", "g\n")},
     {move("docs/s.bin", "src/lib/data.bin"), commit_step(), exec("src/lib/data.bin")}, {exec("docs/s.bin")},
     {}, GitMerge::Renames},
    // Theirs moved a folder into a folder made in the name of a file in it, and put a new file
    // in the old name of the other one, spelled in another case; mine renamed the top folder
    // in case. Theirs' folder meets mine's file as one conflict of that path, laid out with
    // what theirs moved into it; theirs' new file meets mine's file of its name as another.
    // Theirs' moved file arrives with its folder and is not laid beside mine's file a second
    // time, where both conflicts would write the same side files (the merge failed half way,
    // at random, on a missing file). Git 2.39, whose names differ in case, stops at the renames
    // two ways with an internal error.
    {"a folder moved into the name of a file in it and a file made in its old name there, renamed in case here",
     {write("src/lib/Leaf.md", text), write("src/lib/main.c", "m\n"), write("g", "g\n")},
     {move("src/lib", "src/lib aside"), move("src/lib aside", "src/lib/main.c"), commit_step(),
      write("src/lib/leaf.md", "new\n")},
     {case_rename("src", "Src")}, {"Src/lib/Leaf.md", "Src/lib/main.c"}, GitMerge::NoRenames, false,
     {{"Src/lib/Leaf.md~mine", "f:" + text}, {"Src/lib/Leaf.md~theirs", "f:new\n"},
      {"Src/lib/main.c/Leaf.md", "f:" + text}, {"Src/lib/main.c/main.c", "f:m\n"}, {"Src/lib/main.c~mine", "f:m\n"}}},
    // The same folder move without theirs' new file: the moved file, left unchanged by both,
    // still meets mine's file at its path and is written out with the base it came from beside
    // the two sides, rather than an empty base file.
    {"a folder moved into the name of a file in it there, renamed in case here",
     {write("src/lib/Leaf.md", text), write("src/lib/main.c", "m\n"), write("g", "g\n")},
     {move("src/lib", "src/lib aside"), move("src/lib aside", "src/lib/main.c")},
     {case_rename("src", "Src")}, {"Src/lib/Leaf.md", "Src/lib/main.c"}, GitMerge::NoRenames, false,
     {{"Src/lib/Leaf.md~base", "f:" + text}, {"Src/lib/Leaf.md~mine", "f:" + text},
      {"Src/lib/Leaf.md~theirs", "f:" + text}, {"Src/lib/main.c/Leaf.md", "f:" + text},
      {"Src/lib/main.c/main.c", "f:m\n"}, {"Src/lib/main.c~mine", "f:m\n"}}},
    // Theirs moved one file away and another onto its name; mine renamed the first in case, which
    // meets theirs' move as a conflict and keeps the file at its name, and edited the second,
    // whose move then carries mine's version to that name. It meets the file kept there as a
    // conflict of that name too, reported and with the moved version beside it, as theirs' own
    // version would, and the edited file stays where mine has it: the merge refused, taking
    // mine's unchanged file for the user's work, and then took the kept file for the moved
    // one's base and merged theirs' move away without a word. Git, without renames, conflicts
    // at both names too.
    {"a file moved away there and another moved onto its name, the first renamed in case and the second edited "
     "here",
     {write("A", text), write("b", "b\n"), write("g", "g\n")},
     {move("A", "n/X"), commit_step(), move("b", "d/C"), move("n/X", "B")},
     {write("A", here), case_rename("b", "B")},
     {"d/C", "B"}, GitMerge::NoRenames, true,
     {{"A", "f:" + here}, {"B~mine", "f:b\n"}, {"B~theirs", "f:" + here}, {"d/C", "f:b\n"}}},
    // Theirs renamed the folder in case and edited the file in it; mine moved the folder away into
    // a new one of its name, deleted the file there, made a new one in the file's name and renamed
    // the new folder in case as theirs did. The new file stands in the name theirs edits and meets
    // the edit there, as files added on both sides do; mine's deletion of the base's file is mine's
    // own, and took the name too, refusing the merge over mine's new file as the user's work.
    {"a folder renamed in case and its file edited there, moved into a new folder of its name, the file "
     "deleted and made anew and the new folder renamed in case here",
     {write("k/leaf.md", text), write("k/b.txt", "bb\n"), write("g", "g\n")},
     {case_rename("k", "K"), commit_step(), write("K/leaf.md", there)},
     {move("k", "k aside"), move("k aside", "k/sub"), commit_step(), remove("k/sub/leaf.md"),
      write("k/leaf.md", "mine new\n"), commit_step(), case_rename("k", "K")},
     {"K", "K/leaf.md", "K/b.txt"}, GitMerge::NoRenames, true,
     {{"K/leaf.md~mine", "f:mine new\n"}, {"K/leaf.md~theirs", "f:" + there}, {"K/sub/b.txt", "f:bb\n"}}},
    // The same work the other way round: theirs' new file meets mine's edit there, which that
    // conflict keeps; theirs' deletion of the base's file is met by it, and took mine's edited
    // file for the file it deleted, refusing the merge.
    {"a folder moved into a new folder of its name, its file deleted and made anew and the new folder renamed "
     "in case there, renamed in case and the file edited here",
     {write("k/leaf.md", text), write("k/b.txt", "bb\n"), write("g", "g\n")},
     {move("k", "k aside"), move("k aside", "k/sub"), commit_step(), remove("k/sub/leaf.md"),
      write("k/leaf.md", "theirs new\n"), commit_step(), case_rename("k", "K")},
     {case_rename("k", "K"), commit_step(), write("K/leaf.md", here)},
     {"K/sub/b.txt", "K/leaf.md"}, GitMerge::NoRenames, true,
     {{"K/leaf.md~mine", "f:" + here}, {"K/leaf.md~theirs", "f:theirs new\n"}, {"K/b.txt", "f:bb\n"}}},
    // One side moved the file and made it executable, nothing more; the other edited it where
    // it was: a change of mode on one side and of content on the other, which merge into the
    // edited file, executable, at the new place. Before, the two met as a conflict that left
    // the edited file at the old path beside the moved one.
    {"a file staged as moved and made executable there, edited here",
     {write("docs/s.bin", text), write("docs/keep", "k\n"), write("g", "g\n")},
     {move("docs/s.bin", "src/lib/data.bin"), commit_step(), exec("src/lib/data.bin")}, {write("docs/s.bin", here)},
     {}, GitMerge::Renames},
    {"a file edited there, made executable and staged as moved here",
     {write("docs/s.bin", text), write("docs/keep", "k\n"), write("g", "g\n")}, {write("docs/s.bin", there)},
     {exec("docs/s.bin"), move("docs/s.bin", "src/lib/data.bin")}, {}, GitMerge::Renames},
    // Theirs moved the file onto a new name and made it executable; mine deleted it and wrote
    // a file of its own in that name, or moved another file there. The two files that meet
    // there are no versions of one: the conflicted file keeps mine's mode, as git's keeps
    // this side's. Before, it took theirs' change of mode, which was of the other file.
    {"a file staged as moved onto a name and made executable there, a new file written in that name here",
     {write("readme.txt", text), write("g", "g\n")}, {exec("readme.txt"), move("readme.txt", "k/data.bin")},
     {remove("readme.txt"), write("k/data.bin", "mine\n")}, {"k/data.bin"}, GitMerge::NoRenames, true,
     {{"k/data.bin", "f:<<<<<<< ours\nmine\n||||||| original\n=======\n1\n2\n3\n>>>>>>> theirs\n"},
      {"k/data.bin~theirs", "x:" + text}}},
    {"a file staged as moved onto a name and made executable there, another file moved into that name here",
     {write("readme.txt", text), write("other.txt", "o\n"), write("g", "g\n")},
     {exec("readme.txt"), move("readme.txt", "k/data.bin")}, {move("other.txt", "k/data.bin")}, {"k/data.bin"},
     GitMerge::Renames, true,
     {{"k/data.bin", "f:<<<<<<< ours\no\n||||||| original\n=======\n1\n2\n3\n>>>>>>> theirs\n"},
      {"k/data.bin~theirs", "x:" + text}}},
    // Theirs deleted a file, moved another into its name in another case and wrote a new file in
    // the moved one's name, also in another case; mine moved the deleted file away and renamed
    // the other in case. Theirs' move into the name replaces the deleted file there, which mine's
    // move meets; the file theirs moved away meets mine's rename where theirs' new file stands.
    // Before, the merge took mine's move for a deletion and was refused over mine's own file on a
    // clean tree.
    {"a file deleted and another moved into its name in another case there, with a new one in the moved "
     "one's name; the deleted one moved and the other renamed in case here",
     {write("Main.c", text), write("Docs/sound data.bin", "sound\n"), write("g", "g\n")},
     {remove("Docs/sound data.bin"), commit_step(), move("Main.c", "Docs/Sound data.bin"), commit_step(),
      write("main.c", "theirs new\n")},
     {move("Docs/sound data.bin", "Docs moved/Sound data.bin"), commit_step(), case_rename("Main.c", "main.c")},
     {"Docs/Sound data.bin", "main.c"}, GitMerge::NoRenames, true,
     {{"main.c~mine", "f:" + text}, {"main.c~theirs", "f:theirs new\n"}}},
    // Theirs moved a file away and another into its name in another case; mine deleted that
    // other file and renamed the first in case into the very name, and edited it. Mine's
    // deletion meets theirs' move where mine's own renamed file stands, another node than the
    // deleted one: before, the merge judged that file against the deleted one's bytes and was
    // refused as if the user had changed it, on a clean tree, and where it went ahead it took
    // mine's file away while the conflict lasted, its bytes nowhere in the working tree. The
    // file stays, with theirs' moved one beside it; the other move of the first file is a
    // conflict of its own where theirs put it.
    {"a file moved away and another moved into its name in another case there, the other deleted and the "
     "first renamed in case into that name and edited here",
     {write("readme.txt", text), write("deep/a/b/image.bin", "image bytes\n"), write("g", "g\n")},
     {move("readme.txt", "données/run.sh"), move("deep/a/b/image.bin", "Readme.txt")},
     {remove("deep/a/b/image.bin"), case_rename("readme.txt", "Readme.txt"), write("Readme.txt", here)},
     {"données/run.sh", "Readme.txt"}, GitMerge::NoRenames, true,
     {{"Readme.txt", "f:" + here}, {"Readme.txt~theirs", "f:image bytes\n"}, {"données/run.sh", "f:" + text}}},
    // Mine moved a file away on disk and another on disk into its name in another case: the
    // commit's scan finds the arrival in the name, one node whatever its case, and stages it
    // renamed in case with new bytes, the moved-away file as an addition. Theirs' change of mode
    // goes to the file in the name, where git's rename detection carries it along the move it
    // guesses to the moved-away file, and git without it stops at a deletion against a change.
    {"a file moved away on disk and another moved on disk into its name in another case here, made executable "
     "there",
     {write("mine.txt", text), write("d/data.bin", "alpha\n"), write("g", "g\n")}, {exec("mine.txt")},
     {move_on_disk("mine.txt", "Docs/sound.bin"), move_on_disk("d/data.bin", "Mine.txt")}, {}, GitMerge::Renames,
     false, {{"Docs/sound.bin", "f:" + text}, {"Mine.txt", "x:alpha\n"}, {"g", "f:g\n"}}},
    // Mine deleted a file and made its name anew in another case, in one commit or two; theirs
    // renamed the file in case to that spelling and left it as it was. One node, respelled alike
    // on both sides and changed on mine's alone: mine's file, where git sees the name added on
    // both sides (or, with rename detection, theirs' rename against mine's deletion) and stops.
    {"a file deleted and made anew in its name in another case here, renamed in case to that spelling there",
     {write("k/data.bin", text), write("g", "g\n")}, {case_rename("k/data.bin", "k/Data.bin")},
     {remove("k/data.bin"), write("k/Data.bin", "new\n")}, {}, GitMerge::NoRenames, false,
     {{"k/Data.bin", "f:new\n"}, {"g", "f:g\n"}}},
    // Made anew in a commit of its own, the file is another node than the one theirs renamed:
    // a conflict of the two at the name, as git stops there too.
    {"a file deleted here and in the next commit made anew in its name in another case, renamed in case to that "
     "spelling there",
     {write("k/data.bin", text), write("g", "g\n")}, {case_rename("k/data.bin", "k/Data.bin")},
     {remove("k/data.bin"), commit_step(), write("k/Data.bin", "new\n")}, {"k/Data.bin"}, GitMerge::NoRenames,
     false},
    // One side moved a file away and another file into its name spelled in another case, both
    // with the call; the other side changed the arriving file where it was. The change follows
    // the arriving file into the name, and the file moved away is gone from it, as git's rename
    // detection finds.
    {"a file staged as moved away and another moved into its name in another case there, the other made "
     "executable here",
     {write("docs/readme.txt", text), write("todo.txt", "t\n"), write("g", "g\n")},
     {move("todo.txt", "k.txt"), move("docs/readme.txt", "Todo.txt")}, {exec("docs/readme.txt")}, {},
     GitMerge::Renames},
    {"a file staged as moved away and another moved into its name in another case there, the other edited here",
     {write("docs/readme.txt", text), write("todo.txt", "t\n"), write("g", "g\n")},
     {move("todo.txt", "k.txt"), move("docs/readme.txt", "Todo.txt")}, {write("docs/readme.txt", here)}, {},
     GitMerge::Renames},
    {"a file edited there, staged as moved into the name of another moved away in another case here",
     {write("docs/readme.txt", text), write("todo.txt", "t\n"), write("g", "g\n")},
     {write("docs/readme.txt", there)}, {move("todo.txt", "k.txt"), move("docs/readme.txt", "Todo.txt")}, {},
     GitMerge::Renames},
    // The arriving file's folder moved away first and a new folder made in its name in another
    // case: the new folder is another node, which stays where it is, and the change follows the
    // file through both moves.
    {"a folder staged as moved away and a new one made in its name in another case there, a file of it moved "
     "into the name of another moved away in another case, the file made executable here",
     {write("docs/sub/readme.txt", text), write("todo.txt", "t\n"), write("g", "g\n")},
     {move("docs", "lib/docs2"), write("Docs/x", "x\n"), commit_step(), move("todo.txt", "k.txt"),
      move("lib/docs2/sub/readme.txt", "Todo.txt")},
     {exec("docs/sub/readme.txt")}, {}, GitMerge::Renames},
    // Theirs moved a file into a folder made in the name of another file it moved away (onto a
    // name where mine made a folder); mine renamed their folder in case, so that it moved the
    // other file too, and deleted the first. The first file's conflict lies below mine's file,
    // which the folder's conflict keeps in place until the folder is laid out: the folder is
    // laid out whole, with the first file in it, and mine's file waits beside it.
    {"a file moved there into a folder made in the name of another moved onto a folder made here, the file "
     "deleted here and their folder renamed in case",
     {write("notes/Box/main.c", "m\n"), write("notes/Box/résumé.txt", text), write("g", "g\n")},
     {move("notes/Box/résumé.txt", "U.txt"), move("notes/Box/main.c", "notes/Box/résumé.txt/main.c")},
     {case_rename("notes", "Notes"), remove("Notes/Box/main.c"), write("U.txt/inner.txt", "i\n")},
     {"Notes/Box/résumé.txt", "U.txt"}, GitMerge::Renames, true,
     {{"Notes/Box/résumé.txt/main.c", "f:m\n"}, {"Notes/Box/résumé.txt~mine", "f:" + text},
      {"U.txt~theirs", "f:" + text}, {"U.txt/inner.txt", "f:i\n"}}},
    {"a folder moved there into the name of a file in it, the file moved onto a folder made here, another file "
     "of the folder deleted here and their folder renamed in case",
     {write("notes/Box/main.c", "m\n"), write("notes/Box/résumé.txt", text), write("g", "g\n")},
     {move("notes/Box", "notes/Box aside"), commit_step(), move("notes/Box aside", "notes/Box/résumé.txt"),
      commit_step(), move("notes/Box/résumé.txt/résumé.txt", "U.txt")},
     {case_rename("notes", "Notes"), commit_step(), remove("Notes/Box/main.c"), write("U.txt/inner.txt", "i\n")},
     {"Notes/Box/résumé.txt", "U.txt"}, GitMerge::Renames, true,
     {{"Notes/Box/résumé.txt/main.c", "f:m\n"}, {"Notes/Box/résumé.txt~mine", "f:" + text},
      {"U.txt~theirs", "f:" + text}, {"U.txt/inner.txt", "f:i\n"}}},
    // Theirs moved the file that went away here elsewhere as well: the edit still follows the
    // arriving file into the name, clean, and the file moved two ways is a conflict of its own
    // at theirs' place, as git's rename/rename is, each side's copy where that side put it.
    // Before, theirs' move took the arriving file with theirs' edit along as the moved file
    // changed, and the name kept the arriving file's old bytes.
    {"a file edited and another staged as moved away there, the other staged as moved away here and the first "
     "moved into its name in another case",
     {write("docs/readme.txt", text), write("todo.txt", "t\n"), write("g", "g\n")},
     {write("docs/readme.txt", there), move("todo.txt", "k/todo.txt")},
     {move("todo.txt", "k.txt"), move("docs/readme.txt", "Todo.txt")}, {"k/todo.txt"}, GitMerge::Renames, true,
     {{"Todo.txt", "f:" + there}, {"k.txt", "f:t\n"}, {"k/todo.txt", "f:t\n"}}},
    {"a file edited and another staged as moved away there, the other staged as moved away here and in the next "
     "commit the first moved into its name in another case",
     {write("docs/readme.txt", text), write("todo.txt", "t\n"), write("g", "g\n")},
     {write("docs/readme.txt", there), move("todo.txt", "k/todo.txt")},
     {move("todo.txt", "k.txt"), commit_step(), move("docs/readme.txt", "Todo.txt")}, {"k/todo.txt"},
     GitMerge::Renames, true, {{"Todo.txt", "f:" + there}, {"k.txt", "f:t\n"}, {"k/todo.txt", "f:t\n"}}},
    // Theirs moved a file into the name of one it deleted, spelled in another case, and another
    // file into the first one's name in another case; mine edited both old files and moved the
    // other file elsewhere. Names are one node whatever their case: as under one spelling, theirs
    // replaced both names, and mine's edits meet the replacements as conflicts in those names,
    // spelled as theirs spells them; the file moved two ways is a conflict too. Once, theirs'
    // version of it was written in the first file's name in its second spelling, two conflicts of
    // one node, the second of which no status listed; then the first file's edit met theirs' move
    // away, where one spelling meets the file theirs moved in.
    {"a file staged as moved into the name of a deleted one in another case and another staged as moved into "
     "the first's name in another case there; both old files edited and the other staged as moved elsewhere here",
     {write("n/x.txt", text), write("m.c", "m\n"), write("D", "d\n"), write("g", "g\n")},
     {remove("D"), move("n/x.txt", "d"), move("m.c", "n/X.txt")},
     {move("m.c", "q/m.c"), write("n/x.txt", here), write("D", "d2\n")}, {"d", "n/X.txt", "q/m.c"},
     GitMerge::NoRenames, true,
     {{"n/X.txt~mine", "f:" + here}, {"n/X.txt~base", "f:" + text}, {"n/X.txt~theirs", "f:m\n"},
      {"q/m.c", "f:m\n"}, {"d~theirs", "f:" + text}}},
    // Mine moved a file away and another into its name in another case, both with the call, then
    // the first on into the name of a third file it moved away on disk, spelled in another case:
    // the first file's old place is deleted there, and the name holds mine's other file. Theirs'
    // change of the first file meets that file in its name as one conflict, theirs' version
    // beside it. Before, the deletion met theirs' change a second time, a conflict of the same
    // node under the old spelling.
    {"a file made executable there, staged as moved away here and another moved into its name in another case, "
     "the first then moved on into the name of a file moved away on disk in another case",
     {write("d/run.sh", text), write("Readme.txt", "readme\n"), write("n/r.txt", "res\n"), write("g", "g\n")},
     {exec("d/run.sh")},
     {move("d/run.sh", "e.txt"), move("n/r.txt", "d/Run.sh"), commit_step(), move_on_disk("Readme.txt", "u.h"),
      commit_step(), move("e.txt", "readme.txt")},
     {"d/Run.sh"}, GitMerge::NoRenames, true, {{"d/Run.sh", "f:res\n"}, {"d/Run.sh~theirs", "x:" + text}}},
    // Theirs deleted a file and moved another into a folder made in its name (editing it there
    // or not); mine renamed their folder in case, so that it moved the first file, and deleted
    // the second. The second file's conflict lies below mine's file: kept as a conflict of its
    // own, its side file went into the folder while no state listed it. The folder is laid out
    // whole instead, one conflict that status lists, with the file in it and mine's file beside.
    {"a file moved there into a folder made in the name of a file deleted there, the file deleted here and their "
     "folder renamed in case",
     {write("parts/Leaf.md", text), write("parts/todo list.txt", "t\n"), write("g", "g\n")},
     {remove("parts/todo list.txt"), move("parts/Leaf.md", "parts/todo list.txt/Leaf.md")},
     {case_rename("parts", "Parts"), remove("Parts/Leaf.md")},
     {"Parts/todo list.txt"}, GitMerge::Renames, true,
     {{"Parts/todo list.txt/Leaf.md", "f:" + text}, {"Parts/todo list.txt~mine", "f:t\n"}}},
    {"a file moved and edited there in a folder made in the name of a file deleted there, the file deleted here "
     "and their folder renamed in case",
     {write("parts/Leaf.md", text), write("parts/todo list.txt", "t\n"), write("g", "g\n")},
     {remove("parts/todo list.txt"), move("parts/Leaf.md", "parts/todo list.txt/Leaf.md"), commit_step(),
      write("parts/todo list.txt/Leaf.md", there)},
     {case_rename("parts", "Parts"), commit_step(), remove("Parts/Leaf.md")},
     {"Parts/todo list.txt"}, GitMerge::Renames, true,
     {{"Parts/todo list.txt/Leaf.md", "f:" + there}, {"Parts/todo list.txt~mine", "f:t\n"}}},
    // Theirs made a folder of a file mine deleted and moved another file into it; mine renamed
    // that file's folder in case, then deleted the file and wrote a new one in its name in
    // another case in one commit, one node whose bytes changed. The move carries mine's bytes
    // and starts from mine's spelling: from the old one, absent on disk, it left mine's file
    // in the working tree while the staged state no longer held it (the next abort was refused
    // for it). Git, without the one node, keeps mine's file and meets the move as a deletion.
    {"a file moved there into a folder made in the name of a file deleted here, its folder renamed in case and "
     "the file replaced in its name in another case here",
     {write("d/x/Readme.txt", text), write("m", "m\n"), write("g", "g\n")},
     {remove("m"), move("d/x/Readme.txt", "m/f.txt")},
     {case_rename("d/x", "d/X"), commit_step(), remove("d/X/Readme.txt"), write("d/X/readme.txt", here),
      remove("m")},
     {}, GitMerge::Renames, false, {{"g", "f:g\n"}, {"m/f.txt", "f:" + here}}},
    // Theirs deleted a file and moved another of its folder into a folder made in its name; mine
    // renamed that folder in case (and edited the moved file), so the moved file went two ways,
    // its conflict laid beside mine's version, and nothing of theirs came below the path. The
    // path's own conflict, theirs' folder against mine's file, lays out both there. Theirs'
    // deletion of the file, the first half of its replacement, was realized on its own first:
    // it took mine's file away, leaving its bytes only beside the path as the base's, and
    // theirs' folder found no file to move aside and was never written.
    {"a file moved there into a folder made in the name of a file deleted there, their folder renamed in case here",
     {write("parts/Leaf.md", text), write("parts/todo list.txt", "t\n"), write("g", "g\n")},
     {remove("parts/todo list.txt"), move("parts/Leaf.md", "parts/todo list.txt/Leaf.md")},
     {case_rename("parts", "Parts")},
     {"Parts/Leaf.md", "Parts/todo list.txt"}, GitMerge::Renames, true,
     {{"Parts/Leaf.md", "f:" + text}, {"Parts/todo list.txt/Leaf.md", "f:" + text}, {"Parts/todo list.txt~mine", "f:t\n"}}},
    {"a file moved there into a folder made in the name of a file deleted there, their folder renamed in case and "
     "the moved file edited here",
     {write("parts/Leaf.md", text), write("parts/todo list.txt", "t\n"), write("g", "g\n")},
     {remove("parts/todo list.txt"), move("parts/Leaf.md", "parts/todo list.txt/Leaf.md")},
     {case_rename("parts", "Parts"), commit_step(), write("Parts/Leaf.md", here)},
     {"Parts/Leaf.md", "Parts/todo list.txt"}, GitMerge::Renames, true,
     {{"Parts/Leaf.md", "f:" + here}, {"Parts/todo list.txt/Leaf.md", "f:" + text}, {"Parts/todo list.txt~mine", "f:t\n"}}},
    // Theirs renamed a folder in case, replaced a folder in it by a file moved there with the
    // call (its one file deleted), and mine deleted that file. Mine's deletion named the place
    // in mine's old spelling while theirs' version named it in the new one: taken for a file
    // moved elsewhere, theirs' version was written over the folder that stands there, and the
    // merge failed "Is a directory". One conflict at theirs' spelling instead, of the moved file
    // alone, as git's rename against a deletion: the folder, which mine left alone, goes with
    // the merge (kept, it stood staged as a conflict beside the file that no side settled), and
    // theirs' file is written in its place.
    {"a folder replaced there by a file moved into its name, its parent renamed in case there, the file deleted "
     "here",
     {write("src/lib/todo list.txt", "t\n"), write("d/e.txt", text), write("g", "g\n")},
     {case_rename("src", "Src"), commit_step(), remove("Src/lib"), move("d/e.txt", "Src/lib")},
     {remove("d/e.txt")},
     {"Src/lib"}, GitMerge::Renames, true,
     {{"Src/lib", "f:" + text}}},
    // Theirs moved a folder into a folder made in the name of a file in it, then deleted that
    // file; mine deleted the file too and renamed another file of the folder in case, nothing
    // else. The rename is a move of that file, which meets theirs' move of it as two moves of one
    // file, as git's rename/rename. Before, the folder theirs made in the deleted file's name took
    // the conflict in and carried theirs' move alone: the merge was clean and mine's rename gone.
    {"a folder moved into a folder made in the name of a file in it and the file deleted there, the file deleted "
     "and another of the folder renamed in case here",
     {write("k/parts/Data.bin", text), write("k/parts/leaf.md", "l\n"), write("k/data.bin", "d\n"),
      write("g", "g\n")},
     {move("k", "k aside"), move("k aside", "k/data.bin"), remove("k/data.bin/data.bin")},
     {remove("k/data.bin"), case_rename("k/parts/Data.bin", "k/parts/data.bin")},
     {"k/data.bin/parts/Data.bin"}, GitMerge::Renames, true,
     {{"k/data.bin/parts/Data.bin", "f:" + text}, {"k/parts/data.bin", "f:" + text}}},
    // The same the other way round: mine's folder took in the file that theirs renamed in case.
    // Before, mine's move stayed and theirs' rename was dropped.
    {"a file renamed in case and another of its folder deleted there, the folder moved into a folder made in the "
     "name of the deleted file and that file deleted here",
     {write("k/parts/Data.bin", text), write("k/parts/leaf.md", "l\n"), write("k/data.bin", "d\n"),
      write("g", "g\n")},
     {remove("k/data.bin"), case_rename("k/parts/Data.bin", "k/parts/data.bin")},
     {move("k", "k aside"), move("k aside", "k/data.bin"), remove("k/data.bin/data.bin")},
     {"k/parts/data.bin"}, GitMerge::Renames, true,
     {{"k/data.bin/parts/Data.bin", "f:" + text}, {"k/parts/data.bin", "f:" + text}}},
    // Theirs edited a file and moved another away with the call; mine moved that other one
    // elsewhere and the first into its very name, both with the call. The move call recorded the
    // arrival, so the edit follows the file there, and the file moved two ways is the conflict.
    // Git's rename detection sees the name changed in place instead (its old file's move carries
    // the arriving file's old bytes) and the edit against a deletion.
    {"a file edited and another staged as moved away there, the other staged as moved away here and the first "
     "moved into its name",
     {write("docs/readme.txt", text), write("todo.txt", "t\n"), write("g", "g\n")},
     {write("docs/readme.txt", there), move("todo.txt", "k/todo.txt")},
     {move("todo.txt", "k.txt"), move("docs/readme.txt", "todo.txt")}, {"k/todo.txt"}, GitMerge::Renames, false,
     {{"todo.txt", "f:" + there}, {"k.txt", "f:t\n"}, {"k/todo.txt", "f:t\n"}}},
    // The same with the file's bytes changed beside its rename in case here: the rename is still
    // a move of the file, and the edit goes with it, as git's rename/rename takes it. Before,
    // theirs' move alone was carried, with mine's bytes: mine's spelling was gone.
    {"a folder moved into a folder made in the name of a file in it and the file deleted there, the file deleted "
     "and another of the folder renamed in case and edited here",
     {write("k/parts/Data.bin", "1\n2\n3\n4\n5\n6\n7\n8\n"), write("k/parts/leaf.md", "l\n"),
      write("k/data.bin", "d\n"), write("g", "g\n")},
     {move("k", "k aside"), move("k aside", "k/data.bin"), remove("k/data.bin/data.bin")},
     {remove("k/data.bin"), case_rename("k/parts/Data.bin", "k/parts/data.bin"),
      write("k/parts/data.bin", "1\n2\n3\n4\n5\n6\n7\nhere\n")},
     {"k/data.bin/parts/Data.bin"}, GitMerge::Renames, true,
     {{"k/data.bin/parts/Data.bin", "f:1\n2\n3\n4\n5\n6\n7\n8\n"}, {"k/parts/data.bin", "f:1\n2\n3\n4\n5\n6\n7\nhere\n"}}},
    // The other way round: mine's folder took in the file that theirs renamed in case and edited.
    {"a file renamed in case and edited and another of its folder deleted there, the folder moved into a folder made "
     "in the name of the deleted file and that file deleted here",
     {write("k/parts/Data.bin", "1\n2\n3\n4\n5\n6\n7\n8\n"), write("k/parts/leaf.md", "l\n"),
      write("k/data.bin", "d\n"), write("g", "g\n")},
     {remove("k/data.bin"), case_rename("k/parts/Data.bin", "k/parts/data.bin"),
      write("k/parts/data.bin", "1\n2\n3\n4\n5\n6\n7\nthere\n")},
     {move("k", "k aside"), move("k aside", "k/data.bin"), remove("k/data.bin/data.bin")},
     {"k/parts/data.bin"}, GitMerge::Renames, true,
     {{"k/data.bin/parts/Data.bin", "f:1\n2\n3\n4\n5\n6\n7\n8\n"}, {"k/parts/data.bin", "f:1\n2\n3\n4\n5\n6\n7\nthere\n"}}},
    // Theirs moved a file with the call and made a folder in its old name; mine replaced the
    // file by a folder of its own there and moved two other files. Mine's deletion of the file
    // meets theirs' move of it. Mine's two moves, paired after the comparison, left mine's
    // folder ahead of mine's deletion at that path: the folder met theirs' folder first, and the
    // deletion was then taken for mine's own beside mine's new node and met nothing. Theirs'
    // move went ahead and carried mine's folder into the moved file's name, and the merge failed
    // "Is a directory" with mine's file staged under that name.
    {"a file moved there and a folder made in its name, the file replaced by a folder here beside two moves",
     {write("src/x", text), write("a1.txt", "one\n"), write("a2.txt", "two\n")},
     {move("src/x", "data.bin"), write("src/x/sound data.bin", "s\n")},
     {remove("src/x"), write("src/x/new.txt", "u\n"), move("a1.txt", "b1.txt"), move("a2.txt", "b2.txt")},
     {"data.bin"}, GitMerge::Renames, true,
     {{"data.bin~theirs", "f:" + text}, {"src/x/new.txt", "f:u\n"}, {"src/x/sound data.bin", "f:s\n"}}},
    // Theirs moved a file with the call into a folder, moved that folder into the name of a file
    // in it, and made a folder in the moved file's old name; mine edited the moved file and
    // renamed the other file in case. The folder laid out whole at mine's renamed file holds the
    // move back, so mine's file stays in its name, in the way of theirs' new folder there. That
    // name came first, before the held move was known, and was let through: theirs' folder was
    // written onto mine's file and the merge failed "Failed to create directory".
    {"a file moved there into a folder moved into the name of a file in it and a folder made in its name, the file "
     "edited and the other renamed in case here",
     {write("n d", text), write("notes/f", "f\n"), write("keep", "k\n")},
     {move("n d", "notes/n d moved"), commit_step(), move("notes", "notes aside"), commit_step(),
      move("notes aside", "notes/f"), commit_step(), write("n d/main.c", "m\n")},
     {write("n d", here), case_rename("notes/f", "notes/F")},
     {"n d", "notes/F"}, GitMerge::Renames, true,
     {{"n d/main.c", "f:m\n"}, {"n d~mine", "f:" + here}, {"notes/F/n d moved", "f:" + text}, {"notes/F~mine", "f:f\n"}}},
    // Theirs moved a folder into the name of its one file, so that the file went into a folder
    // of its own name; mine deleted the file and kept a folder in its name spelled in another
    // case, emptied. The name is one node: the file's place is in mine's folder, where theirs'
    // move of it meets mine's deletion of it, and it waits there beside its name. Before, it was
    // written under theirs' spelling beside mine's folder, a second folder of one name that the
    // staged state did not hold (a scan saw the file missing), and the abort left it behind.
    {"a folder moved into the name of its one file there, the file deleted and a folder kept in its name in "
     "another case here",
     {write("src/snd", text), write("c.txt", kText)},
     {move("src", "src aside"), move("src aside", "src/snd"), write("c.txt", kThere)},
     {remove("src/snd"), write("src/Snd/inner.txt", "i\n"), commit_step(), move("src/Snd/inner.txt", "r.txt"),
      write("c.txt", kHere)},
     {"c.txt", "src/Snd/snd"}, GitMerge::NoRenames, true,
     [] {
       Tree during = text_conflict("c.txt");
       during.emplace("src/Snd/snd~theirs", "f:" + text);
       return during;
     }()},
    // The same with a conflict below: theirs' folder, moved into its file's name, took along a
    // file that both sides edited. Both conflicts are named in mine's folder and written there.
    // Before, it was named and written under theirs' spelling beside mine's folder, and the
    // abort left it there.
    {"a folder moved into the name of a file in it there and another file of it edited, the file replaced here by "
     "a folder in another case and the other file edited",
     {write("p/u", "u\n"), write("p/e.txt", text), write("g", "g\n")},
     {move("p", "p aside"), move("p aside", "p/u"), write("p/u/e.txt", there)},
     {remove("p/u"), write("p/U/inner.txt", "i\n"), write("p/e.txt", here)},
     {"p/U/u", "p/U/e.txt"}, GitMerge::NoRenames, true,
     {{"p/U/u~theirs", "f:u\n"}, {"p/U/inner.txt", "f:i\n"}}},
    // Theirs renamed a folder in case; the user left a folder of theirs' spelling beside mine's,
    // holding only ignored files, on a disk that tells the two apart. The merge takes it into
    // the renamed folder, as git writes theirs' files into the folder it finds. Before, mine's
    // files stayed under mine's spelling beside it, and a scan took them for deleted.
    {"a folder renamed in case there, a folder of that spelling left here holding an ignored file",
     {write(".dravignore", "*.log\n"), write(".gitignore", "*.log\n"), write("Dir/a", text), write("Dir/sub/s", "s\n"), write("g", text)},
     {case_rename("Dir", "dir")}, {write("g", here)}, {}, GitMerge::NoRenames, true, {}, true,
     {write("dir/build.log", "the user's\n")}},
    {"a folder renamed in case there, a folder of that spelling left here with an ignored file in a folder of "
     "one name with mine's",
     {write(".dravignore", "*.log\n"), write(".gitignore", "*.log\n"), write("Dir/a", text), write("Dir/sub/s", "s\n"), write("g", text)},
     {case_rename("Dir", "dir"), write("dir/sub/s", "s2\n")}, {write("g", here)}, {}, GitMerge::Renames, true, {},
     true, {write("dir/sub/build.log", "the user's\n")}},
    // Theirs moved a file with the call into the name of another it deleted, spelled in another
    // case, and moved a third on disk into the first one's old name spelled in another case;
    // mine renamed the first one's folder in case and edited the deleted one. The move into the
    // respelled name is joined into that name as one node, which leaves the moved file's old
    // place to the third file, joined into it in turn, as under one spelling: theirs' new bytes
    // of the name, which mine only respelled with its folder, merge cleanly, and the first file's
    // bytes wait in the conflict of the name it moved to. Once, theirs' deletion of the old place
    // went ahead as well and took mine's file off the disk from under a conflict there, and
    // writing the conflict's versions failed "No such file or directory".
    {"a file moved into the name of one deleted there in another case and a file moved on disk into its old name "
     "in another case, its folder renamed in case and the deleted one edited here",
     {write("d/b/f.txt", "F\n"), write("readme.txt", kText), write("e.txt", "E\n")},
     {remove("readme.txt"), move("d/b/f.txt", "Readme.txt"), move_on_disk("e.txt", "d/b/F.txt")},
     {case_rename("d/b", "d/B"), write("readme.txt", kHere)},
     {"Readme.txt"}, GitMerge::Renames, true,
     {{"Readme.txt~mine", "f:" + kHere}, {"Readme.txt~theirs", "f:F\n"}, {"d/B/F.txt", "f:E\n"}}},
    // The same with a folder made in the moved file's old name instead of the third file: the
    // folder meets mine's file there, and the move, joined into the respelled name, is written
    // there.
    {"a file moved into the name of one deleted there in another case and a folder made in its old name, its "
     "folder renamed in case here",
     {write("z/x", kText), write("Y.txt", "Y\n"), write("c.txt", "c\n")},
     {remove("Y.txt"), move("z/x", "y.txt"), write("z/x/in.txt", "n\n")},
     {case_rename("z", "Z")},
     {"Z/x"}, GitMerge::Renames, true,
     {{"Z/x/in.txt", "f:n\n"}, {"Z/x~mine", "f:" + kText}, {"y.txt", "f:" + kText}}},
    // Theirs moved a file out of its folder and deleted the folder; mine moved that file
    // elsewhere and another file into its name, spelled in another case, both with the call. The
    // arrival is another node than the one theirs took away: it keeps the folder, as an addition
    // there does, and the file moved two ways is the conflict. Before, the arrival was taken for
    // the moved file following theirs' move, and the folder's deletion went ahead under it: the
    // disk kept the file, the staged state did not agree, and the abort refused over it.
    {"a file moved out of its folder and the folder deleted there, the file moved elsewhere and another moved into "
     "its name in another case here",
     {write("d/util.h", "u\n"), write("p/leaf.md", "l\n"), write("k/keep", "k\n")},
     {move("d/util.h", "moved.h"), remove("d")},
     {move("d/util.h", "k/util.h"), move("p/leaf.md", "d/Util.h")},
     {"moved.h"}, GitMerge::Renames, true,
     {{"d/Util.h", "f:l\n"}, {"k/util.h", "f:u\n"}, {"moved.h", "f:u\n"}}},
    // Theirs moved a file with the call and put a new file in its name spelled in another case;
    // mine moved the file on disk to the same place and put a file of its own in the old name.
    // The moved file arrives as the same bytes from both; mine's file in the old name and
    // theirs' new one are two files added at one name, a conflict, as in one spelling. Before,
    // theirs' file replaced mine's in the merged revision without a word, while the disk kept
    // both spellings.
    {"a file moved with the call there and a new file put in its name in another case, the file moved on disk to "
     "the same place here and a file of mine put in its name",
     {write("run.sh", text), write("notes/k", "k\n")},
     {move("run.sh", "notes/image.bin"), write("Run.sh", "theirs\n")},
     {move_on_disk("run.sh", "notes/image.bin"), write("run.sh", "mine\n")},
     {"run.sh"}, GitMerge::NoRenames, true,
     {{"notes/image.bin", "f:" + text},
      {"run.sh", "f:<<<<<<< ours\nmine\n||||||| original\n=======\ntheirs\n>>>>>>> theirs\n"},
      {"run.sh~mine", "f:mine\n"},
      {"run.sh~theirs", "f:theirs\n"}}},
    // Theirs moved a file away with the call and another of its files into the name it left,
    // then edited it there; mine changed something else. The file at that name is the one the
    // merge moves away, no work of the user's, and the merge is clean. Before, only a deletion
    // counted as taking the old file away, so the arriving file met it as an untracked one and
    // the merge was refused for local modifications on a clean tree.
    {"a file moved away there and another moved into its name and edited, something else changed here",
     {write("a/leaf.md", "base leaf\n"), write("K/e.txt", ""), write("other.txt", "o\n")},
     {move("a/leaf.md", "leaf moved"), move("K/e.txt", "a/leaf.md"), write("a/leaf.md", "incoming\n")},
     {write("other.txt", "o\nchanged\n")},
     {}, GitMerge::Renames, true},
    // Theirs renamed a file in case and added a line to it, and added elsewhere a copy of the
    // base's file short of one line; mine edited the file. The rename keeps the file's identity,
    // so both edits meet in the renamed file and the copy stays theirs' own. Git without rename
    // detection stops at the old name, edited here and gone there; with it, it takes the copy,
    // nearer the base's bytes, for the renamed file and carries mine's edit into the copy.
    {"a file renamed in case and edited there beside a near copy added there, edited here",
     {write("src/lib/readme.txt", "one\ntwo\nthree\nfour\nfive\nsix\nseven\n"), write("g", "g\n")},
     {case_rename("src/lib/readme.txt", "src/lib/Readme.txt"),
      write("src/lib/Readme.txt", "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight, added after the rest\n"),
      write("k/résumé.txt", "one\ntwo\nthree\nfour\nsix\nseven\n")},
     {write("src/lib/readme.txt", "one\nthree\nfour\nfive\nsix\nseven\n")},
     {}, GitMerge::Renames, false,
     {{"src/lib/Readme.txt", "f:one\nthree\nfour\nfive\nsix\nseven\neight, added after the rest\n"},
      {"k/résumé.txt", "f:one\ntwo\nthree\nfour\nsix\nseven\n"},
      {"g", "f:g\n"}}},
    // One side deleted a file and, in a commit of its own, wrote a new one in its name spelled in
    // another case; the other renamed the folder above it in case, the file as it was, and moved
    // another file away with the call, which the first side edited. The base's file is unchanged
    // where it was only carried by the folder's rename: its deletion merges, and the new file
    // stands in the folder under the respelled name; the edit follows the move. Git with rename
    // detection takes the folder's rename for a move of the file and stops at it against the
    // deletion; without it, it stops at the moved file's old name, and keeps the base's file
    // beside the new one under the other spelling of the folder. Either way round.
    {"a file deleted and made anew in another case there, its folder renamed in case here and another file moved "
     "with the call that is edited there",
     {write("Src/Box/Image.bin", "base image\n"), write("Notes/todo.txt", text), write("g", "g\n")},
     {remove("Src/Box/Image.bin"), commit_step(), write("Src/Box/image.bin", "new image\n"),
      write("Notes/todo.txt", there)},
     {case_rename("Src/Box", "Src/box"), move("Notes/todo.txt", "leaf.md")},
     {}, GitMerge::Renames, false,
     {{"Src/box/image.bin", "f:new image\n"}, {"leaf.md", "f:" + there}, {"g", "f:g\n"}}},
    {"a file deleted and made anew in another case here, its folder renamed in case there and another file moved "
     "with the call that is edited here",
     {write("Src/Box/Image.bin", "base image\n"), write("Notes/todo.txt", text), write("g", "g\n")},
     {case_rename("Src/Box", "Src/box"), move("Notes/todo.txt", "leaf.md")},
     {remove("Src/Box/Image.bin"), commit_step(), write("Src/Box/image.bin", "new image\n"),
      write("Notes/todo.txt", here)},
     {}, GitMerge::Renames, false,
     {{"Src/box/image.bin", "f:new image\n"}, {"leaf.md", "f:" + here}, {"g", "f:g\n"}}},
    // Theirs deleted a file and then moved another on disk into its name in another case; mine
    // moved the first away with the call and the second into its name. The second arrives as the
    // same bytes from both; theirs' deletion of the first meets mine's move of it, a conflict
    // where mine moved it. Before, theirs' arrival, met by mine's under mine's spelling, was
    // taken for the first file changed in place and carried along mine's move: the deletion was
    // left at the old name, where it refused the merge for local modifications on a clean tree
    // or, where the two files were of one size, took mine's arrival away; with it the moved
    // file's bytes were lost in a clean merge.
    {"a file deleted there and another moved on disk into its name in another case, the first moved away with "
     "the call here and the second into its name",
     {write("Parts/Util.h", "util\n"), write("Parts/data.bin", "data bytes, longer\n"), write("other.txt", "o\n")},
     {remove("Parts/Util.h"), commit_step(), move_on_disk("Parts/data.bin", "Parts/util.h")},
     {move("Parts/Util.h", "Docs/Util.h moved"), move("Parts/data.bin", "Parts/Util.h")},
     {"Docs/Util.h moved"}, GitMerge::Renames, true,
     {{"Docs/Util.h moved", "f:util\n"}, {"Parts/Util.h", "f:data bytes, longer\n"}}},
    {"a file deleted there and another of its size moved on disk into its name in another case, the first moved "
     "away with the call here and the second into its name",
     {write("Parts/Util.h", "util\n"), write("Parts/data.bin", "data\n"), write("other.txt", "o\n")},
     {remove("Parts/Util.h"), commit_step(), move_on_disk("Parts/data.bin", "Parts/util.h")},
     {move("Parts/Util.h", "Docs/Util.h moved"), move("Parts/data.bin", "Parts/Util.h")},
     {"Docs/Util.h moved"}, GitMerge::Renames, true,
     {{"Docs/Util.h moved", "f:util\n"}, {"Parts/Util.h", "f:data\n"}}},
    // Theirs moved a folder into a new one of its name (the name of a file in it), moved a file
    // into the new folder where the old one kept a folder, and renamed the new folder in case;
    // mine deleted the old folder. The moved file meets mine's deletion of the folder it took
    // the place of, a conflict under the folder that only theirs holds, in theirs' spelling: the
    // merge named it, and laid its side file out, under the base's spelling, beside theirs'
    // folder, while the staged state, status and the commit's refusal named theirs'.
    {"a file moved into a folder's place in a new folder renamed in case there, the old folder deleted here",
     {write("notes/run.sh/inner.txt", "inner\n"), write("notes/todo list.txt", "a\n"), write("data.bin", "run\n"),
      write("g", "g\n")},
     {move("notes", "notes aside"), move("notes aside", "notes/todo list.txt"), commit_step(),
      move("data.bin", "notes/run.sh"), commit_step(), case_rename("notes", "Notes")},
     {remove("notes")},
     {"Notes/run.sh", "Notes/todo list.txt/run.sh/inner.txt", "Notes/todo list.txt/todo list.txt"}, GitMerge::Renames,
     false, {{"Notes/run.sh~theirs", "f:run\n"}}},
    // Mine moved a file away with the call and another onto its place; theirs edited the second
    // where it was. The merge carries the edit to where mine moved that file, beside a conflict
    // elsewhere, and the abort with nothing done since gives mine back. Before, the abort looked
    // for the merge's versions of the file at its place, found the first file there in the
    // common ancestor and in theirs, took the merge's own write for the user's edit and refused.
    {"a file moved away with the call here and another onto its place, the other edited there",
     {write("n d/data.bin", "a1\na2\na3\n"), write("new 34/x.txt", "b1\nb2\n"), write("g", kText)},
     {write("n d/data.bin", "a1\na2\ntheirs\n"), write("g", kThere)},
     {move("new 34/x.txt", "elsewhere.txt"), move("n d/data.bin", "new 34/x.txt"), write("g", kHere)},
     {"g"}, GitMerge::NoRenames, false,
     {{"new 34/x.txt", "f:a1\na2\ntheirs\n"}, {"elsewhere.txt", "f:b1\nb2\n"}}},
    // Theirs replaced a file by another moved into its name; mine made a folder of that name and
    // moved into it, with the call, a file that theirs edited where it was. Mine's folder stays
    // in conflict with theirs' file, and the edited file is a conflict of its own, theirs' version
    // where it was. Before, the conflict of the folder took in every conflict whose mine's side
    // was below it: the merge named the folder alone and theirs' edit was gone without a word.
    {"a file replaced there by another moved into its name, a folder made there here holding a file moved in "
     "with the call that is edited there",
     {write("d", "d\n"), write("k/x.txt", kText), write("f.txt", "f\n"), write("g", "g\n")},
     {write("k/x.txt", kThere), remove("d"), commit_step(), move("f.txt", "d")},
     {remove("d"), remove("f.txt"), commit_step(), write("d/a.txt", "a\n"), move("k/x.txt", "d/x.txt"),
      write("d/x.txt", kHere)},
     {"d", "k/x.txt"}, GitMerge::NoRenames, true,
     {{"d/x.txt", "f:" + kHere}, {"k/x.txt", "f:" + kThere}, {"d~theirs", "f:f\n"}}},
    // The same for a file theirs moved out of the folder it then replaced by a file moved into its
    // name, that mine edited in the folder: theirs' version where theirs moved it.
    {"a folder replaced there by a file moved into its name after a file was moved out of it and edited, the "
     "file edited in the folder here",
     {write("d/x.txt", kText), write("d/y.txt", "y\n"), write("f.txt", "f\n"), write("g", "g\n")},
     {move("d/x.txt", "e/x.txt"), write("e/x.txt", kThere), remove("d"), commit_step(), move("f.txt", "d")},
     {write("d/x.txt", kHere), write("d/new.txt", "n\n"), remove("f.txt")},
     {"d", "e/x.txt"}, GitMerge::NoRenames, true,
     {{"d/x.txt", "f:" + kHere}, {"e/x.txt", "f:" + kThere}, {"d~theirs", "f:f\n"}}},
    // Each side moved another file into one name, theirs emptying its own: two files, whatever
    // their bytes, so no line merge of the one against the other's old bytes settles them, equal
    // as those bytes are; theirs' move waits at the old name.
    {"two files of the same bytes moved into one name, one on each side, emptied there",
     {write("n d/a.txt", "same\n"), write("b.txt", "same\n"), write("g", "g\n")},
     {move("n d/a.txt", "n d/c.txt"), write("n d/c.txt", "")}, {move("b.txt", "n d/c.txt")},
     {"n d/c.txt"}, GitMerge::NoRenames, false, {{"n d/a.txt", "f:same\n"}, {"n d/c.txt", "f:same\n"}}},
    // Each side moved one file to a name of its own, theirs moving another file into mine's new
    // name; mine then made a folder in the file's old name. Mine's move waits in the conflict at
    // its new name, and theirs' move writes the file at theirs' name, unchanged or edited, while
    // mine's folder stays. Before, the merge renamed whatever stood at the file's old name: mine's
    // folder went, with what it held, to theirs' name, and an edit was then written at a folder.
    {"a file moved on each side, another moved there into mine's name, a folder made here in its old name",
     {write("a.txt", "a\n"), write("x.txt", "x\n")},
     {move("a.txt", "c.txt"), move("x.txt", "b.txt")},
     {move("a.txt", "b.txt"), commit_step(), write("a.txt/inner.txt", "inner\n")},
     {"b.txt"}, GitMerge::Renames, true, {{"a.txt/inner.txt", "f:inner\n"}, {"c.txt", "f:a\n"}}},
    {"a file moved and edited there, moved here, another moved there into mine's name, a folder made here in "
     "its old name",
     {write("a.txt", "a\n"), write("x.txt", "x\n")},
     {move("a.txt", "c.txt"), write("c.txt", "a\ntheirs\n"), move("x.txt", "b.txt")},
     {move("a.txt", "b.txt"), commit_step(), write("a.txt/inner.txt", "inner\n")},
     {"b.txt"}, GitMerge::Renames, true, {{"a.txt/inner.txt", "f:inner\n"}, {"c.txt", "f:a\ntheirs\n"}}},
    // Theirs moved a file out of its folder, deleted the folder, took the folder's places with
    // new folders elsewhere, and moved the file back into a folder of the old name in another
    // case; mine changed the file (its mode, or its bytes). The comparison of theirs meets the
    // new folder as another node, a deletion and an addition, so no move of the folder takes the
    // file along: the file's own move carries mine's change into the new folder. Before, the
    // merge took that move for mine's own, already in the working tree, and dropped it: the
    // file was staged away and left on disk in the old spelling beside the new folder.
    {"a file moved out and back into its folder made anew in another case there, made executable here",
     {write("g", "g\n"), commit_step(), write("src/d/lib/l.txt", "l\n"), commit_step(), write("src/d/d", text)},
     {move("src/d/d", "tmp/d"), remove("src/d"), commit_step(), write("q/lib/e.txt", "e\n"), commit_step(),
      move("tmp/d", "src/D/d")},
     {exec("src/d/d")},
     {}, GitMerge::Renames, true, {}, true},
    {"a file moved out and back into its folder made anew in another case there, edited here",
     {write("g", "g\n"), commit_step(), write("src/d/lib/l.txt", "l\n"), commit_step(), write("src/d/d", text)},
     {move("src/d/d", "tmp/d"), remove("src/d"), commit_step(), write("q/lib/e.txt", "e\n"), commit_step(),
      move("tmp/d", "src/D/d")},
     {write("src/d/d", here)},
     {}, GitMerge::Renames, true, {}, true},
    // Theirs moved a file into a folder made in its own name and edited it; mine deleted the file
    // and wrote another in its name with the bytes theirs gave it. Mine's file is of its own
    // lineage, which the write kept in its old place, yet the merge puts theirs' folder there:
    // the folder met mine's file and the merge failed half way with "Failed to create
    // directory". Mine's file leaves for the folder, as the staged merge has it. Git, which
    // sees the file deleted there and edited here, stops at modify/delete and file/folder
    // conflicts; both sides' bytes of it are one.
    {"a file moved there into a folder made in its own name and edited, deleted and written anew here with "
     "theirs' bytes",
     {write("Docs/run.sh", text), write("k.txt", "k\n")},
     {move("Docs/run.sh", "Docs/aside"), move("Docs/aside", "Docs/run.sh/run.sh"), write("Docs/run.sh/run.sh", there),
      write("Docs/run.sh/util.h", "u\n")},
     {remove("Docs/run.sh"), commit_step(), write("Docs/run.sh", there), write("k.txt", "m\n")},
     {}, GitMerge::NoRenames, false,
     {{"Docs/run.sh/run.sh", "f:" + there}, {"Docs/run.sh/util.h", "f:u\n"}, {"k.txt", "f:m\n"}}},
    // Theirs moved one file into the name of another it moved away (with its bytes, or edited),
    // and put a new file in the first one's name; mine renamed both in case, and edited the
    // first. Each file's two moves are a conflict, theirs' new file meets mine's edited one in
    // its name, and theirs' moved file, with no room beside mine's version there, meets mine's
    // other file in the name it moved to, a conflict of that name as git gives it. Before, the
    // moved file was laid beside mine's version as well: two conflicts of one name wrote its side
    // files at once and failed the merge half way with "No such file or directory", or reported
    // the name twice with whichever versions came last.
    {"a file moved into the name of another moved away, a new file in its own name there; both renamed in case "
     "and the first edited here",
     {write("res", text), write("dat", "d\n"), write("g", "g\n")},
     {move("dat", "main.c"), move("res", "Dat"), write("Res", "new\n")},
     {case_rename("res", "Res"), write("Res", here), case_rename("dat", "Dat")},
     {"main.c", "Dat", "Res"}, GitMerge::Renames, true,
     {{"Res", "f:<<<<<<< ours\n1\n2\nhere\n||||||| original\n=======\nnew\n>>>>>>> theirs\n"},
      {"Res~mine", "f:" + here}, {"Res~theirs", "f:new\n"}, {"Dat~mine", "f:d\n"}, {"Dat~theirs", "f:" + text},
      {"main.c", "f:d\n"}}},
    {"a file moved and edited into the name of another moved away, a new file in its own name there; both "
     "renamed in case and the first edited here",
     {write("res", text), write("dat", "d\n"), write("g", "g\n")},
     {move("dat", "main.c"), move("res", "Dat"), write("Dat", there), write("Res", "new\n")},
     {case_rename("res", "Res"), write("Res", here), case_rename("dat", "Dat")},
     {"main.c", "Dat", "Res"}, GitMerge::Renames, true,
     {{"Res~mine", "f:" + here}, {"Res~theirs", "f:new\n"}, {"Dat~mine", "f:d\n"}, {"Dat~theirs", "f:" + there},
      {"main.c", "f:d\n"}}},
    // Theirs moved the folder away into another and the file out of it into a folder made anew
    // in the old folder's name spelled in another case (or only the inner folder so); mine renamed
    // the file in case where it was. The file is in one name on both sides, one node whatever its
    // case, and follows theirs' move into the new folder, as mine's edit of it does, under mine's
    // spelling of its own name. Before, the merge took the two for one change already in the
    // working tree: the old folder's deletion staged the file away, and the merge was committed
    // without it while the disk kept it in the old spelling beside theirs' new folder. Git, with
    // renames, sees two renames of the file and stops; without, it keeps both spellings.
    {"a folder moved away and its file into a folder made anew in its name in another case there, the file "
     "renamed in case here",
     {write("Notes/parts/util.h", text), write("Notes/parts/readme.txt", "r\n"), write("k/k.txt", "k\n")},
     {move("Notes", "k/aside"), commit_step(), move("k/aside/parts/util.h", "notes/parts/util.h")},
     {case_rename("Notes/parts/util.h", "Notes/parts/Util.h")},
     {}, GitMerge::NoRenames, false,
     {{"notes/parts/Util.h", "f:" + text}, {"k/aside/parts/readme.txt", "f:r\n"}, {"k/k.txt", "f:k\n"}}},
    {"an inner folder moved away and its file into a folder made anew in its name in another case there, the "
     "file renamed in case here",
     {write("Notes/parts/util.h", text), write("Notes/parts/readme.txt", "r\n"), write("k/k.txt", "k\n")},
     {move("Notes/parts", "k/aside"), commit_step(), move("k/aside/util.h", "Notes/Parts/util.h")},
     {case_rename("Notes/parts/util.h", "Notes/parts/Util.h")},
     {}, GitMerge::NoRenames, false,
     {{"Notes/Parts/Util.h", "f:" + text}, {"k/aside/readme.txt", "f:r\n"}, {"k/k.txt", "f:k\n"}}},
    // One side moved a folder away and then its file back into a folder made anew in the old
    // name spelled in another case; the other renamed an inner folder in case where it was. The
    // file moves two ways, with the respelled folder and out of the old one and back, so the
    // merge stops at the folder, whichever side did which, with the file once in the working
    // tree. Before, with the move on theirs' side, the respelled folder was taken for theirs' new
    // one: the merge was committed cleanly and left the file in both spellings of the folder,
    // one of them a copy the staged state did not hold. Git sees two renames of the file.
    {"a folder moved away and its file into a folder made anew in its name in another case there, an inner "
     "folder renamed in case here",
     {write("A/Notes/f.txt", text), write("keep.txt", "k\n")},
     {move("A", "k/aside"), commit_step(), move("k/aside/Notes/f.txt", "a/Notes/f.txt")},
     {case_rename("A/Notes", "A/notes")},
     {"A/notes"}, GitMerge::Renames, false,
     {{"A/notes/f.txt", "f:" + text}, {"keep.txt", "f:k\n"}}},
    {"an inner folder renamed in case there, a folder moved away and its file into a folder made anew in its "
     "name in another case here",
     {write("A/Notes/f.txt", text), write("keep.txt", "k\n")},
     {case_rename("A/Notes", "A/notes")},
     {move("A", "k/aside"), commit_step(), move("k/aside/Notes/f.txt", "a/Notes/f.txt")},
     {"a/Notes"}, GitMerge::Renames, false,
     {{"a/Notes/f.txt", "f:" + text}, {"keep.txt", "f:k\n"}}},
    // The same with the file changed on both sides besides: theirs turned it executable on its
    // way back, mine edited it in the respelled folder. The merge stops at mine's folder with the
    // file once in the working tree, mine's bytes with theirs' mode. Before, it was committed
    // cleanly with the file in both spellings of the folder. Git sees mine's file as another
    // one, and stops at theirs' rename against mine's deletion.
    {"a folder moved away and its file, turned executable, into a folder made anew in its name in another "
     "case there, an inner folder renamed in case and the file edited here",
     {write("A/Notes/f.txt", text), write("keep.txt", "k\n")},
     {move("A", "k/aside"), commit_step(), exec("k/aside/Notes/f.txt"), commit_step(),
      move("k/aside/Notes/f.txt", "a/Notes/f.txt")},
     {case_rename("A/Notes", "A/notes"), commit_step(), write("A/notes/f.txt", "mine\n")},
     {"A/notes"}, GitMerge::Renames, false,
     {{"A/notes/f.txt", "x:mine\n"}, {"keep.txt", "f:k\n"}}},
    // Theirs moved a folder away with its file, into a folder whose name a file of mine takes in
    // another case, and made a new folder in the old one's name in another case with a file of
    // the moved one's name in another case; mine edited the file. The move waits in the conflict
    // at the file of mine, so mine's file stays, in conflict with theirs' new one. The old folder
    // is no rename of theirs' new one: the merge wrote that one beside it, and its conflict read
    // mine's version under the new folder's spelling, where it was not, and failed half way with
    // "No such file or directory". Git, whose names differ in case, moves the edited file into
    // the moved folder below theirs' folder and keeps mine's file beside it.
    {"a folder moved away into a file's name in another case here, made anew in another case with the file's "
     "name in another case there, the file edited here",
     {write("Docs/x", text), write("g", "g\n")},
     {move("Docs", "Src/m"), commit_step(), write("docs/X", "new\n")},
     {write("Docs/x", here), write("src", "mine src\n")},
     {"docs/x", "src"}, GitMerge::Renames, false,
     {{"docs/x~mine", "f:" + here}, {"docs/x~theirs", "f:new\n"}, {"src~mine", "f:mine src\n"},
      {"src/m/x", "f:" + text}}},
    // Mine deleted a file and moved another into its name; theirs gave the deleted file the bytes
    // of mine's arrival and moved it away. The file in mine's name grew from the other file, no
    // version of the deleted one, so theirs' change meets mine's deletion: a conflict where the
    // move went, as with any other bytes there. Before, the equal bytes passed for one change
    // made on both sides and the merge was committed cleanly with both files, and a new file
    // theirs wrote in the old name in another case stood beside mine's, two names in one folder
    // that differ only in case. Git stops at modify/delete in the old name.
    {"a file given the bytes of another and moved away there, deleted here and the other moved into its name",
     {write("readme.txt", kText), write("x.txt", "x\n"), write("k.txt", "k\n")},
     {write("readme.txt", "x\n"), move("readme.txt", "Docs/x")},
     {remove("readme.txt"), move("x.txt", "readme.txt")},
     {"Docs/x"}, GitMerge::Renames, true,
     {{"Docs/x", "f:x\n"}, {"readme.txt", "f:x\n"}}},
    {"a file given the bytes of another and moved away, a new file in its name in another case there, deleted "
     "here and the other moved into its name",
     {write("readme.txt", kText), write("x.txt", "x\n"), write("k.txt", "k\n")},
     {write("readme.txt", "x\n"), move("readme.txt", "Docs/x"), write("Readme.txt", "new\n")},
     {remove("readme.txt"), move("x.txt", "readme.txt")},
     {"Docs/x", "readme.txt"}, GitMerge::Renames, true,
     {{"Docs/x", "f:x\n"}, {"readme.txt", "f:<<<<<<< ours\nx\n||||||| original\n=======\nnew\n>>>>>>> theirs\n"},
      {"readme.txt~mine", "f:x\n"}, {"readme.txt~theirs", "f:new\n"}}},
    // The same the other way round: the merge took theirs' arrival for mine's change made alike
    // and dropped it, with theirs' deletion of the other file's old name, and was committed
    // cleanly without theirs' file. The two meet in the name theirs' file arrived in, as git's
    // modify/delete there.
    {"a file given the bytes of another and moved away here, deleted there and the other moved into its name",
     {write("readme.txt", kText), write("x.txt", "x\n"), write("k.txt", "k\n")},
     {remove("readme.txt"), move("x.txt", "readme.txt")},
     {write("readme.txt", "x\n"), move("readme.txt", "Docs/x")},
     {"readme.txt"}, GitMerge::Renames, true,
     {{"Docs/x", "f:x\n"}, {"readme.txt", "f:x\n"}}},
    // Theirs gave a file new bytes, moved it away and wrote a new file in its name in another
    // case; mine deleted the file and put a file of a lineage of its own in its name with theirs'
    // bytes (written anew there, or written elsewhere after the base and moved in). Mine's file
    // stays in its name, where theirs' new file arrives, one node whatever its case: the two
    // meet in conflict there, and the move waits in conflict beside it. Before, mine's file
    // passed for the moved file changed alike: the merge was committed cleanly with theirs' new
    // file in the state while mine's stayed on disk beside it, two names in one folder that
    // differ only in case. Git stops at modify/delete in the old name.
    {"a file given new bytes and moved away, a new file in its name in another case there, deleted and "
     "written anew here with those bytes",
     {write("readme.txt", kText), write("k.txt", "k\n")},
     {write("readme.txt", "x\n"), move("readme.txt", "Docs/x"), write("Readme.txt", "new\n")},
     {remove("readme.txt"), commit_step(), write("readme.txt", "x\n")},
     {"Docs/x", "readme.txt"}, GitMerge::Renames, true,
     {{"Docs/x", "f:x\n"}, {"readme.txt", "f:<<<<<<< ours\nx\n||||||| original\n=======\nnew\n>>>>>>> theirs\n"},
      {"readme.txt~mine", "f:x\n"}, {"readme.txt~theirs", "f:new\n"}}},
    {"a file given new bytes and moved away, a new file in its name in another case there, deleted here and "
     "a file written after it moved into its name with those bytes",
     {write("readme.txt", kText), write("k.txt", "k\n")},
     {write("readme.txt", "x\n"), move("readme.txt", "Docs/x"), write("Readme.txt", "new\n")},
     {remove("readme.txt"), write("n.txt", "x\n"), commit_step(), move("n.txt", "readme.txt")},
     {"Docs/x", "readme.txt"}, GitMerge::Renames, true,
     {{"Docs/x", "f:x\n"}, {"readme.txt", "f:<<<<<<< ours\nx\n||||||| original\n=======\nnew\n>>>>>>> theirs\n"},
      {"readme.txt~mine", "f:x\n"}, {"readme.txt~theirs", "f:new\n"}}},
    // Theirs moved a file away into the name of a file it deleted, spelled in another case, and
    // another file into the moved one's name in another case; mine edited the file and deleted the
    // other. As under one spelling, theirs replaced the file's name with the other file: mine's
    // edit meets the replacement in conflict there, under theirs' spelling, theirs' version beside
    // it. Once, the merge told the conflict twice, once under theirs' spelling, which status did
    // not list, and laid theirs' version under that spelling too, where the abort did not look for
    // it and left it behind. Git, whose names differ in case, stops at mine's edit against theirs'
    // deletion.
    {"a file moved away into a deleted file's name in another case and another moved into its name in another "
     "case there, the file edited and the other deleted here",
     {write("src/x", text), write("k/Data.bin", "k\n"), write("n/todo.txt", "todo\n")},
     {remove("k/Data.bin"), commit_step(), move("src/x", "k/data.bin"), move("n/todo.txt", "src/X")},
     {write("src/x", here), remove("n/todo.txt")},
     {"src/X"}, GitMerge::NoRenames, true,
     {{"src/X~mine", "f:" + here}, {"src/X~base", "f:" + text}, {"src/X~theirs", "f:todo\n"},
      {"k/data.bin", "f:" + text}}},
    // Theirs moved a folder away (on disk, or with the move call) and later wrote a file of the
    // old folder's name in a folder made anew in its name in another case; mine renamed the folder
    // in case. The new file is another file: the comparison paired it with the base's file by
    // name, read the new folder as the old one respelled and the new file as the base's file
    // changed, and the merge took theirs' bytes cleanly over mine's respelled file, the base's
    // bytes standing beside them in theirs' moved folder. The new file meets mine's file in the
    // name, as git's add/add, and with the call the base's file moved two ways stops as the
    // other file of the folder does. Git sees two renames of each file and the add/add.
    {"a folder moved away on disk and a file of its name made anew in another case there, the folder renamed "
     "in case here",
     {write("notes/Lib/util.h", text), write("notes/Lib/x", "x\n"), write("keep.txt", "k\n")},
     {move_on_disk("notes/Lib", "notes/Lib aside"), commit_step(), write("notes/lib/util.h", "new\n")},
     {case_rename("notes/Lib", "notes/lib")},
     {"notes/lib/util.h", "notes/lib/x"}, GitMerge::Renames, true,
     {{"notes/lib/util.h~mine", "f:" + text}, {"notes/lib/util.h~theirs", "f:new\n"},
      {"notes/Lib aside/util.h", "f:" + text}}},
    {"a folder moved away and a file of its name made anew in another case there, the folder renamed in case "
     "here",
     {write("notes/Lib/util.h", text), write("notes/Lib/x", "x\n"), write("keep.txt", "k\n")},
     {move("notes/Lib", "notes/Lib aside"), commit_step(), write("notes/lib/util.h", "new\n")},
     {case_rename("notes/Lib", "notes/lib")},
     {"notes/Lib aside/util.h", "notes/lib/util.h", "notes/Lib aside/x"}, GitMerge::Renames, true,
     {{"notes/lib/util.h~mine", "f:" + text}, {"notes/lib/util.h~theirs", "f:new\n"},
      {"notes/Lib aside/util.h", "f:" + text}}},
    // The same the other way round: this side's new file meets theirs' respelled file in its name,
    // where the merge kept this side's bytes over theirs' rename without a word.
    {"a folder renamed in case there, moved away on disk and a file of its name made anew in another case here",
     {write("notes/Lib/util.h", text), write("notes/Lib/x", "x\n"), write("keep.txt", "k\n")},
     {case_rename("notes/Lib", "notes/lib")},
     {move_on_disk("notes/Lib", "notes/Lib aside"), commit_step(), write("notes/lib/util.h", "new\n")},
     {"notes/lib/util.h", "notes/lib/x"}, GitMerge::Renames, true,
     {{"notes/lib/util.h~mine", "f:new\n"}, {"notes/lib/util.h~theirs", "f:" + text},
      {"notes/Lib aside/util.h", "f:" + text}}},
    {"a folder renamed in case there, moved away and a file of its name made anew in another case here",
     {write("notes/Lib/util.h", text), write("notes/Lib/x", "x\n"), write("keep.txt", "k\n")},
     {case_rename("notes/Lib", "notes/lib")},
     {move("notes/Lib", "notes/Lib aside"), commit_step(), write("notes/lib/util.h", "new\n")},
     {"notes/lib/x", "notes/lib/util.h"}, GitMerge::Renames, true,
     {{"notes/lib/util.h~mine", "f:new\n"}, {"notes/lib/util.h~theirs", "f:" + text},
      {"notes/Lib aside/util.h", "f:" + text}}},
    // Theirs renamed a folder in case and, in a later commit, moved its file out with the move
    // call and wrote a new file in its name; mine moved the file out of the folder, or moved the
    // folder away and then made a folder in its name in another case with a file of its own. The
    // comparison pairs theirs' new file with the base's file by name: read as the base's file
    // changed in place, it followed mine's move, and the merge was committed cleanly with the new
    // bytes in mine's moved file and no file left in theirs' folder. The new file is another file,
    // and the base's file moved two ways: the two moves stop at theirs' new place of it, and the
    // new file stays in its name (where mine made a file of that name in another case, the two
    // meet there, one name whatever its case). Git sees the same two renames.
    {"a folder renamed in case there, its file moved out and written anew in its name, the file moved out here",
     {write("k/Data.bin", text), write("keep.txt", "k\n")},
     {case_rename("k", "K"), commit_step(), move("K/Data.bin", "deep/a/b/main.c"), write("K/Data.bin", "new\n")},
     {move("k/Data.bin", "k aside/Data.bin")},
     {"deep/a/b/main.c"}, GitMerge::Renames, true,
     {{"K/Data.bin", "f:new\n"}, {"deep/a/b/main.c", "f:" + text}, {"k aside/Data.bin", "f:" + text}}},
    {"a folder renamed in case there, its file moved out and written anew in its name, the folder moved away "
     "and made anew in another case with a file of its own here",
     {write("k/Data.bin", text), write("keep.txt", "k\n")},
     {case_rename("k", "K"), commit_step(), move("K/Data.bin", "deep/a/b/main.c"), write("K/Data.bin", "new\n")},
     {move("k", "k aside"), commit_step(), write("K/data.bin", "mine\n")},
     {"K/data.bin", "deep/a/b/main.c"}, GitMerge::Renames, true,
     {{"K/data.bin~mine", "f:mine\n"}, {"K/data.bin~theirs", "f:new\n"}, {"deep/a/b/main.c", "f:" + text},
      {"k aside/Data.bin", "f:" + text}}},
    // The same the other way round: mine's new file followed theirs' move and left its own name.
    {"a folder renamed in case here, its file moved out and written anew in its name, the file moved out there",
     {write("k/Data.bin", text), write("keep.txt", "k\n")},
     {move("k/Data.bin", "k aside/Data.bin")},
     {case_rename("k", "K"), commit_step(), move("K/Data.bin", "deep/a/b/main.c"), write("K/Data.bin", "new\n")},
     {"k aside/Data.bin"}, GitMerge::Renames, true,
     {{"K/Data.bin", "f:new\n"}, {"deep/a/b/main.c", "f:" + text}, {"k aside/Data.bin", "f:" + text}}},
    {"a folder renamed in case here, its file moved out and written anew in its name, the folder moved away "
     "and made anew in another case with a file of its own there",
     {write("k/Data.bin", text), write("keep.txt", "k\n")},
     {move("k", "k aside"), commit_step(), write("K/data.bin", "theirs\n")},
     {case_rename("k", "K"), commit_step(), move("K/Data.bin", "deep/a/b/main.c"), write("K/Data.bin", "new\n")},
     {"K/Data.bin", "k aside/Data.bin"}, GitMerge::Renames, true,
     {{"K/Data.bin~mine", "f:new\n"}, {"K/Data.bin~theirs", "f:theirs\n"}, {"deep/a/b/main.c", "f:" + text},
      {"k aside/Data.bin", "f:" + text}}},
    // Mine moved a folder away and later made a folder of its name in another case, with a file
    // of its own; theirs deleted the folder. The comparison paired mine's new folder with the
    // base's by name, read it as the folder renamed in case, and the merge stopped at it against
    // theirs' deletion as well as at the moved file. The new folder is no change of the base's:
    // only the moved file meets theirs' deletion, as git's rename/delete.
    {"a folder deleted there, moved away and a folder of its name made anew in another case here",
     {write("d/Parts/inner/run.sh", "r\n"), write("d/x.txt", "x\n"), write("c", "c\n")},
     {remove("d/Parts")},
     {move("d/Parts", "d/Parts_aside"), commit_step(), write("d/parts/new.txt", "n\n")},
     {"d/Parts_aside/inner/run.sh"}, GitMerge::Renames, true,
     {{"d/Parts_aside/inner/run.sh", "f:r\n"}, {"d/parts/new.txt", "f:n\n"}}},
    // The new folder holds a folder of the name of one the base's folder held. The comparison
    // paired the two by name below the folder it read as renamed in case and listed neither, so
    // that a split of the folder alone left the new file no folder to arrive in: written below
    // the base's spelling, the merge then failed to commit. Theirs' move here meets mine's edit
    // of the moved file; mine's move there meets theirs' deletion.
    {"a folder moved away and a folder of its name made anew in another case there, with a folder of an old "
     "folder's name, the moved file edited here",
     {write("deep/a/b/Lib/Data.bin", "d1\n"), write("c", "c\n")},
     {move("deep/a/b", "deep/a/b aside"), commit_step(), write("deep/a/B/Lib/data.bin", "n\n")},
     {write("deep/a/b/Lib/Data.bin", "d2\n")},
     {}, GitMerge::Renames, true},
    {"a folder deleted there, moved away and a folder of its name made anew in another case here, with a folder "
     "of an old folder's name",
     {write("deep/a/b/Lib/Data.bin", "d1\n"), write("c", "c\n")},
     {remove("deep/a/b")},
     {move("deep/a/b", "deep/a/b aside"), commit_step(), write("deep/a/B/Lib/data.bin", "n\n")},
     {"deep/a/b aside/Lib/Data.bin"}, GitMerge::Renames, true,
     {{"deep/a/b aside/Lib/Data.bin", "f:d1\n"}, {"deep/a/B/Lib/data.bin", "f:n\n"}}},
    // The same the other way round, the new folder's folder of an old folder's name spelled in
    // another case too: that folder's rename in case is a folder made anew as well.
    {"a folder moved away and a folder of its name made anew in another case there, with a folder of an old "
     "folder's name in another case, the folder deleted here",
     {write("deep/a/b/Lib/Data.bin", "d1\n"), write("deep/a/b/Lib/x.txt", "x\n"), write("c", "c\n")},
     {move("deep/a/b", "deep/a/b aside"), commit_step(), write("deep/a/B/lib/data.bin", "n\n"),
      write("deep/a/B/Other/o.txt", "o\n")},
     {remove("deep/a/b")},
     {"deep/a/b aside/Lib/Data.bin", "deep/a/b aside/Lib/x.txt"}, GitMerge::Renames, true,
     {{"deep/a/B/lib/data.bin", "f:n\n"}, {"deep/a/B/Other/o.txt", "f:o\n"}}},
    // A folder renamed in case with one file moved out of it into a new folder and another kept in
    // it is the base's folder respelled, not a folder made anew: the kept file, which the
    // comparison lists no change of, stays the base's, and mine's edit of it is written in the
    // folder's new spelling. The folder's rename in case is one change of the library's.
    {"a file moved out of a folder into a new folder and the folder renamed in case there, a file kept in it "
     "edited here",
     {write("d/P/a.txt", "a\n"), write("d/P/b.txt", kText), write("c", "c\n")},
     {move("d/P/a.txt", "d/Q/a.txt"), commit_step(), case_rename("d/P", "d/p")},
     {write("d/P/b.txt", kHere)},
     {}, GitMerge::Renames, true, {}, true},
    // Theirs deleted a file and wrote it anew, moved the folder above its folder away and made
    // that folder anew in another case with a new file at the file's path in that spelling; mine
    // renamed the file's folder in case. The new file goes into mine's folder, which
    // stays for mine's rename, in mine's spelling of it, as theirs' new folder does: the merge
    // wrote the file apart under the base's spelling of the folder, beside mine's folder left
    // empty, two names in one folder that differ only in case, left the file out of the staged
    // state and failed at the commit. Git, whose names differ in case, keeps both files apart.
    {"a folder moved away and made anew in another case there, with a file made anew in it, a folder in it "
     "renamed in case here",
     {write("docs/Docs/Data.bin", text), write("src/x.txt", "x\n"), write("g", "g\n")},
     {remove("docs/Docs/Data.bin"), commit_step(), write("docs/Docs/Data.bin", text), commit_step(),
      move("docs", "src/aside"), commit_step(), write("Docs/Docs/Data.bin", there)},
     {case_rename("docs/Docs", "docs/docs")},
     {}, GitMerge::NoRenames, false,
     {{"docs/docs/Data.bin", "f:" + there}, {"src/aside/Docs/Data.bin", "f:" + text}, {"src/x.txt", "f:x\n"},
      {"g", "f:g\n"}}},
    // The same, theirs moving a file mine edited into the new folder: the move carries mine's
    // version, and goes into mine's folder as theirs' new file does. It was written apart under
    // the base's spelling of the folder, beside mine's folder, and the merge failed at the
    // commit. Git, without renames, finds mine's edit of a file theirs deleted.
    {"a folder moved away and made anew in another case there, with a file made anew in it and a file moved "
     "into it, a folder in it renamed in case and the moved file edited here",
     {write("docs/Docs/Data.bin", text), write("src/x.txt", "x\n"), write("src/m.txt", text), write("g", "g\n")},
     {remove("docs/Docs/Data.bin"), commit_step(), write("docs/Docs/Data.bin", text), commit_step(),
      move("docs", "src/aside"), commit_step(), write("Docs/Docs/Data.bin", there), commit_step(),
      move("src/m.txt", "Docs/Docs/m.txt")},
     {case_rename("docs/Docs", "docs/docs"), commit_step(), write("src/m.txt", here)},
     {}, GitMerge::NoRenames, false,
     {{"docs/docs/Data.bin", "f:" + there}, {"docs/docs/m.txt", "f:" + here}, {"src/aside/Docs/Data.bin", "f:" + text},
      {"src/x.txt", "f:x\n"}, {"g", "f:g\n"}}},
    // The same, theirs' new file in a folder made anew in the new folder: that folder follows
    // mine's folder, and the file follows it. It was written under theirs' folder as the base
    // spelled it, beside that folder made in mine's, and the merge failed at the commit.
    {"a folder moved away and made anew in another case there, with a file made anew in it and a new file in a "
     "new folder in it, a folder in it renamed in case here",
     {write("docs/Docs/Data.bin", text), write("src/x.txt", "x\n"), write("g", "g\n")},
     {remove("docs/Docs/Data.bin"), commit_step(), write("docs/Docs/Data.bin", text), commit_step(),
      move("docs", "src/aside"), commit_step(), write("Docs/Docs/Data.bin", there),
      write("Docs/Docs/Deep/n.txt", "n\n")},
     {case_rename("docs/Docs", "docs/docs")},
     {}, GitMerge::NoRenames, false,
     {{"docs/docs/Data.bin", "f:" + there}, {"docs/docs/Deep/n.txt", "f:n\n"},
      {"src/aside/Docs/Data.bin", "f:" + text}, {"src/x.txt", "f:x\n"}, {"g", "f:g\n"}}},
    // Mine moved a file away into a name where theirs moved another file (a conflict of that
    // name) and moved a third file into the first one's name spelled in another case, which
    // theirs deleted (a conflict of that name too); theirs edited the first file. The edit
    // cannot follow the move, which waits in its conflict, and meets the conflict of its old
    // name instead, as another file against mine's there: one spelling on disk, theirs' bytes
    // beside it. The merge wrote theirs' edit in the old spelling beside mine's file, two names
    // in one folder that differ only in case, and no status listed it. Git carries the edit
    // along the rename into its add/add conflict.
    {"a file moved here into a name another file moved to there, edited there, another file moved here into "
     "its name in another case and deleted there",
     {write("data.bin", text), write("notes/image.bin", "i\n"), write("other.txt", "o\n"), write("g", "g\n")},
     {write("data.bin", there), remove("notes/image.bin"), move("other.txt", "notes/util.h")},
     {move("data.bin", "notes/util.h"), move("notes/image.bin", "Data.bin"), remove("other.txt")},
     {"Data.bin", "notes/util.h"}, GitMerge::Renames, false,
     {{"Data.bin", "f:<<<<<<< ours\ni\n||||||| original\n=======\n" + there + ">>>>>>> theirs\n"},
      {"Data.bin~mine", "f:i\n"}, {"Data.bin~theirs", "f:" + there}, {"notes/util.h~mine", "f:" + text},
      {"notes/util.h~theirs", "f:o\n"}, {"g", "f:g\n"}}},
    // Theirs moved a folder's files away, deleted the folder and moved another file into its
    // name spelled in another case; mine edited one of the files moved away. Mine's edit goes
    // with theirs' move, renamed from where it stands under mine's spelling of the folder: read
    // under the new folder's spelling, the rename found nothing, the file was written anew where
    // it went and stayed behind as well, two names in one folder that differ only in case, the
    // second unlisted. Git moves the edit along and leaves nothing behind. (The change list
    // from mine reads the name the other file moved into as the moved file's, changed, and the
    // moved file as added, where git lists two moves.)
    {"a folder's files moved away there, the folder deleted and another file moved into its name in another "
     "case, one of the files edited here",
     {write("box/x", text), write("box/e.txt", "e\n"), write("dd/Box/x/x", "dx\n"), write("g", "g\n")},
     {move("box/x", "bside/x"), move("box/e.txt", "bside/e.txt"), commit_step(), remove("box"), commit_step(),
      move("dd/Box/x/x", "Box/x")},
     {write("box/x", here)},
     {}, GitMerge::Renames, true, {}, true},
  };
}

}  // namespace merge_table
