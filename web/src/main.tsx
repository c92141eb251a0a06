import { render } from 'preact';
import './styles/fonts.css';
import './styles/app.css';
import { App } from './app/view';
import { start } from './app/model';

start();
render(<App />, document.getElementById('app')!);
