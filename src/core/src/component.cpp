// nalvo_core component
