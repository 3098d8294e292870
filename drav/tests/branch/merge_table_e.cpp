// Rows of the table of merges beside git (see merge_table.h).
#include "merge_table.h"

namespace merge_table {

std::vector<TableRow> rows_e() {
  const std::string &text = kText, &here = kHere, &there = kThere;
  return {
    // Git sees two folders, and its guess at the folder's rename stops to ask where the new
    // file goes; here the folder is one, and the file lands in it.
    {"a folder renamed in case here, a file added to it there",
     {write("d/x", text), write("g", "g\n")}, {write("d/new", "n\n")}, {case_rename("d", "D")}, {},
     GitMerge::Renames, false},
    // Each side put a folder where the file was, one of them spelled in another case (after
    // renaming the file so): one folder here, whose file was added twice, in the spelling the
    // working tree has. (Other additions change the order in which a side's deletion and
    // addition at the file's path come.)
    {"a file renamed in case and then replaced by a folder there, replaced by a folder here",
     {write("readme.txt", text), write("g", "g\n")},
     {case_rename("readme.txt", "Readme.txt"), commit_step(), remove("Readme.txt"),
      write("Readme.txt/inner.txt", there)},
     {remove("readme.txt"), write("readme.txt/inner.txt", here)}, {"readme.txt/inner.txt"}, GitMerge::NoRenames,
     false, {{"readme.txt/inner.txt~mine", "f:" + here}, {"readme.txt/inner.txt~theirs", "f:" + there}}},
    {"a file replaced by a folder there among other additions, renamed in case and then replaced by a folder here",
     {write("readme.txt", text), write("g", "g\n")},
     with_additions({remove("readme.txt"), write("readme.txt/inner.txt", there)}),
     {case_rename("readme.txt", "Readme.txt"), commit_step(), remove("Readme.txt"),
      write("Readme.txt/inner.txt", here)},
     {"Readme.txt/inner.txt"}, GitMerge::NoRenames, false,
     {{"Readme.txt/inner.txt~mine", "f:" + here}, {"Readme.txt/inner.txt~theirs", "f:" + there}}},
    {"files added on both sides in a new folder spelled in two cases",
     {write("g", "g\n")}, {write("D/run.sh", "theirs\n")}, {write("d/run.sh", "mine\n")}, {"d/run.sh"},
     GitMerge::NoRenames, false},
    // The folder that takes the old one's name in another case is a new one: what theirs put
    // in it goes there, not under the name the working tree held before.
    {"a folder deleted there and a new one made in its name in another case, a file edited here",
     {write("src/lib/Data.bin", text), write("g", "g\n")}, {remove("src/lib"), write("src/Lib/e", "e\n")},
     {write("g", "g2\n")}, {}},
    // Nor is one made in the name of a folder that moved away: the moved folder's files are
    // at its new place only.
    {"a folder moved away there and a new one made in its name in another case, a file edited here",
     {write("src/lib/Data.bin", text), write("src/o", "o\n"), write("g", "g\n")},
     {move("src/lib", "k/lib2"), write("src/Lib/e", "e\n")}, {write("g", "g2\n")}, {}, GitMerge::Renames},
    {"a folder moved away there and a new one made in its name in another case with a file in it, another file edited here",
     {write("Src/s", text), write("Src/lib/e", "e\n"), write("g", "g\n")},
     {move("Src", "Docs/Src moved"), write("src/Data.bin", "d\n")}, {write("g", "g2\n")}, {}, GitMerge::Renames},
    {"a folder deleted here, renamed in case with a file in it made executable there",
     {write("k/data.bin/inner.txt", text), write("g", "g\n")},
     {exec("k/data.bin/inner.txt"), case_rename("k/data.bin", "k/Data.bin")}, {remove("k/data.bin")},
     {"k/Data.bin", "k/Data.bin/inner.txt"}, GitMerge::Renames},
    {"a folder deleted and another made beside it here, renamed in case with a file in it made executable there",
     {write("k/data.bin/inner.txt", text), write("g", "g\n")},
     {exec("k/data.bin/inner.txt"), case_rename("k/data.bin", "k/Data.bin")}, {remove("k"), write("k/x", "x\n")},
     {"k/Data.bin", "k/Data.bin/inner.txt"}, GitMerge::Renames},
    {"a folder deleted here, renamed in case there",
     {write("src/a", text), write("g", "g\n")}, {case_rename("src", "Src")}, {remove("src")},
     {"Src"}, GitMerge::Renames, true, {}},
    // Both sides' files stay: the moved file did not grow from what the other side added at
    // its new path, so the two are no edits of one base to merge line by line.
    // The moved file meets its deletion in the folder both sides made, one node, which the
    // working tree spells as mine does: the conflict is named there, theirs' version beside it.
    // Git follows no move of so changed a file, and merges.
    {"a file edited and staged as moved into a new folder there, deleted here with a file added in the folder "
     "spelled in another case",
     {write("s/f", text), write("g", "g\n")}, {write("s/f", there), move("s/f", "k/x")},
     {remove("s/f"), write("K/leaf.md", "l\n")}, {"K/x"}, GitMerge::NoRenames, false,
     {{"K/x~theirs", "f:" + there}, {"K/leaf.md", "f:l\n"}}},
    {"a staged move there onto a path where a new file is added here",
     {write("i", text), write("g", "g\n")}, {move("i", "x")}, {write("x", "x\n")}, {"x"}, GitMerge::Renames, true,
     {{"x~theirs", "f:" + text}, {"x~base", "f:"}, {"x~mine", "f:x\n"}}},
    {"a staged move into another folder there onto a path where a new file is added here, the file edited here",
     {write("n/i", text), write("g", "g\n")}, {move("n/i", "d/x")}, {write("n/i", "1\n2\nthree\n"), write("d/x", "x\n")},
     {"d/x"}, GitMerge::Renames, true, {{"d/x~theirs", "f:" + text}, {"d/x~mine", "f:x\n"}}},
    // The move takes the file away from its old place, into the folder made again for it.
    {"a folder deleted here, a file staged as moved into it there",
     {write("Readme.txt", text), write("n d/Data.bin", "d\n"), write("g", "g\n")}, {move("Readme.txt", "n d/run.sh")},
     {remove("n d")}, {}, GitMerge::Renames},
    {"a folder deleted and a file edited here, the file staged as moved into the folder there",
     {write("Readme.txt", text), write("n d/Data.bin", "d\n"), write("g", "g\n")}, {move("Readme.txt", "n d/run.sh")},
     {remove("n d"), write("Readme.txt", "1\n2\nthree\n")}, {}, GitMerge::Renames},
    // Theirs' folder is no version of the file mine moved: theirs' deletion of the file meets
    // the move, with enough other changes there that the folder and the deletion may come in
    // either order.
    {"a file replaced by a folder there among other additions, the file staged as moved here",
     {write("readme.txt", text), write("g", "g\n")}, with_additions({remove("readme.txt"), write("readme.txt/inner.txt", "i\n")}),
     {move("readme.txt", "deep/a/b/run.sh")}, {"deep/a/b/run.sh"}, GitMerge::Renames, true,
     {{"deep/a/b/run.sh", "f:" + text}, {"readme.txt/inner.txt", "f:i\n"}}},
    {"a file replaced by an emptied folder there among other additions, the file staged as moved here",
     {write("readme.txt", text), write("g", "g\n")},
     with_additions({remove("readme.txt"), write("readme.txt/inner.txt", "i\n"), remove("readme.txt/inner.txt")}),
     {move("readme.txt", "deep/a/b/run.sh")}, {"deep/a/b/run.sh"}, GitMerge::Renames, true,
     {{"deep/a/b/run.sh", "f:" + text}}},
    // The working tree is judged against mine, not against the revision both sides share:
    // what mine did since is no local change, and a clean tree is never refused. (The change
    // list names the folder that took a file's place beside the file's deletion.)
    {"a file replaced by a folder here, a file of that name elsewhere edited and another file replaced by a "
     "folder there",
     {write("d/f", "f\n"), write("d/h", "h\n"), write("f", "top\n")},
     {write("f", "top2\n"), remove("d/h"), write("d/h/inner", "hh\n")}, {remove("d/f"), write("d/f/inner", "i\n")},
     {}, GitMerge::NoRenames, true, {}, true},
    // The files moved two ways are conflicts of their own, each in both places; mine's edit
    // goes along with theirs' move of the file as well.
    {"a folder renamed in case with a file in a folder below it edited here, the folder moved there",
     {write("d/s/x", "x\n"), write("d/y", "y\n"), write("g", "g\n")}, {move("d", "e")},
     {case_rename("d", "D"), write("D/s/x", "x2\n")}, {"D", "e/s/x", "e/y"}, GitMerge::Renames, true,
     {{"D/s/x", "f:x2\n"}, {"D/y", "f:y\n"}, {"e/s/x", "f:x2\n"}, {"e/y", "f:y\n"}}},
    // A file moved out of a folder on one side meets the other side's removal of the folder,
    // whatever took the folder's place: the move against the deletion of what moved.
    {"a folder replaced by a file there, a file in it staged as moved out here",
     {write("src/lib/readme.txt", text), write("src/lib/main.c", "m\n"), write("g", "g\n")},
     {remove("src/lib"), write("src/lib", "p\n")}, {move("src/lib/readme.txt", "notes/x.txt")}, {"notes/x.txt"},
     GitMerge::Renames, true, {{"notes/x.txt", "f:" + text}, {"src/lib", "f:p\n"}}},
    {"a folder replaced by a file here, a file in it staged as moved out there",
     {write("src/lib/readme.txt", text), write("src/lib/main.c", "m\n"), write("g", "g\n")},
     {move("src/lib/readme.txt", "notes/x.txt")}, {remove("src/lib"), write("src/lib", "p\n")}, {"notes/x.txt"},
     GitMerge::Renames, true, {{"notes/x.txt~theirs", "f:" + text}, {"src/lib", "f:p\n"}}},
    {"a folder deleted there, a file in it staged as moved out here",
     {write("src/lib/readme.txt", text), write("src/lib/main.c", "m\n"), write("g", "g\n")}, {remove("src/lib")},
     {move("src/lib/readme.txt", "notes/x.txt")}, {"notes/x.txt"}, GitMerge::Renames, true,
     {{"notes/x.txt", "f:" + text}}},
    {"a folder deleted here, a file in it staged as moved out there",
     {write("src/lib/readme.txt", text), write("src/lib/main.c", "m\n"), write("g", "g\n")},
     {move("src/lib/readme.txt", "notes/x.txt")}, {remove("src/lib")}, {"notes/x.txt"}, GitMerge::Renames, true,
     {{"notes/x.txt~theirs", "f:" + text}}},
    {"a folder moved and a file made in its place here, a file in it deleted there",
     {write("src/r.txt", text), write("src/keep", "k\n"), write("g", "g\n")}, {remove("src/r.txt")},
     {move("src", "n d/src2"), write("src", "s\n")}, {"n d/src2/r.txt"}, GitMerge::Renames, true,
     {{"n d/src2/r.txt", "f:" + text}, {"src", "f:s\n"}}},
    {"a folder renamed in case there with a file in it edited, the file staged as moved out here",
     {write("n d/leaf.md", text), write("n d/keep", "k\n"), write("g", "g\n")},
     {case_rename("n d", "N d"), write("N d/leaf.md", there)}, {move("n d/leaf.md", "src/lib/sound data.bin")},
     {"N d/leaf.md"}, GitMerge::Renames, true,
     {{"N d/leaf.md", "f:" + there}, {"src/lib/sound data.bin", "f:" + text}}},
    // Theirs moved the file unchanged: mine's edit is at both places while the conflict lasts.
    {"a folder renamed in case here with a file in it edited, the file staged as moved out there",
     {write("n d/leaf.md", text), write("n d/keep", "k\n"), write("g", "g\n")},
     {move("n d/leaf.md", "src/lib/sound data.bin")}, {case_rename("n d", "N d"), write("N d/leaf.md", here)},
     {"src/lib/sound data.bin"}, GitMerge::Renames, true,
     {{"N d/leaf.md", "f:" + here}, {"src/lib/sound data.bin", "f:" + here}}},
    // The same where the file below the folder renamed in case was deleted and written anew in
    // its name in a later commit: the comparison holds the new file as the base's file changed in
    // place, as it does without the rename, so the rename carries it as it carries an edit, and it
    // meets the move out as the edit does. Before, its new lineage kept it out of the rename, and
    // the merge was committed cleanly with its bytes in the moved file and no file in the folder.
    {"a folder renamed in case there with a file in it deleted and written anew, the file staged as moved out "
     "here",
     {write("deep/a/b/s.txt", text), write("g", "g\n")},
     {remove("deep/a/b/s.txt"), commit_step(), case_rename("deep", "Deep"), write("Deep/a/b/s.txt", there)},
     {move("deep/a/b/s.txt", "n/notes/s.txt")}, {"Deep/a/b/s.txt"}, GitMerge::Renames, true,
     {{"Deep/a/b/s.txt", "f:" + there}, {"n/notes/s.txt", "f:" + text}}},
    // The other way round the merge was committed cleanly too, and mine's own file was gone.
    {"a folder renamed in case here with a file in it deleted and written anew, the file staged as moved out "
     "there",
     {write("deep/a/b/s.txt", text), write("g", "g\n")}, {move("deep/a/b/s.txt", "n/notes/s.txt")},
     {remove("deep/a/b/s.txt"), commit_step(), case_rename("deep", "Deep"), write("Deep/a/b/s.txt", here)},
     {"n/notes/s.txt"}, GitMerge::Renames, true,
     {{"Deep/a/b/s.txt", "f:" + here}, {"n/notes/s.txt", "f:" + here}}},
    {"a folder moved and a file made in its place here, a file in it edited there",
     {write("src/r.txt", text), write("src/keep", "k\n"), write("g", "g\n")}, {write("src/r.txt", there)},
     {move("src", "n d/src2"), write("src", "s\n")}, {}, GitMerge::Renames},
    // Both moved the file, each to its own place, and made a folder of their own in its name:
    // the two moves are one conflict, the two folders merge entry by entry.
    {"a file moved away on both sides to different places, a folder made in its name on both",
     {write("d", text), write("g", "g\n")}, {move("d", "Docs"), write("d/run.sh", "r\n")},
     {move("d", "src/s.bin"), write("d/readme.txt", "m\n")}, {"Docs"}, GitMerge::Renames, true,
     {{"Docs", "f:" + text}, {"src/s.bin", "f:" + text}, {"d/run.sh", "f:r\n"}, {"d/readme.txt", "f:m\n"}}},
    // A move made on disk alone is a deletion and an addition elsewhere: the other side's move
    // meets the deletion as a conflict (the moved file waits beside its place, as against any
    // deletion), and the folders made in the file's name, one on each side, merge.
    {"a file moved away on both sides, here without the move call, a folder made in its name on both",
     {write("d", text), write("g", "g\n")}, {move("d", "Docs"), write("d/run.sh", "r\n")},
     {move_on_disk("d", "src/s.bin"), write("d/readme.txt", "m\n")}, {"Docs"}, GitMerge::Renames, true,
     {{"Docs~theirs", "f:" + text}, {"src/s.bin", "f:" + text}, {"d/run.sh", "f:r\n"}, {"d/readme.txt", "f:m\n"}}},
    {"a file moved away on both sides, there without the move call, a folder made in its name on both",
     {write("d", text), write("g", "g\n")}, {move_on_disk("d", "Docs"), write("d/run.sh", "r\n")},
     {move("d", "src/s.bin"), write("d/readme.txt", "m\n")}, {"src/s.bin"}, GitMerge::Renames, true,
     {{"Docs", "f:" + text}, {"src/s.bin", "f:" + text}, {"d/run.sh", "f:r\n"}, {"d/readme.txt", "f:m\n"}}},
    {"a file moved away on both sides without the move call, a folder made in its name on both",
     {write("d", text), write("g", "g\n")}, {move_on_disk("d", "Docs"), write("d/run.sh", "r\n")},
     {move_on_disk("d", "src/s.bin"), write("d/readme.txt", "m\n")}, {}},
  };
}

}  // namespace merge_table
